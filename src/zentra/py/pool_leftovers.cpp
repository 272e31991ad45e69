#include "zentra/py/pool_leftovers.hpp"
#include "zentra/py/gil.hpp"

#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zentra/py/objects.hpp"

namespace zentra::py {

namespace py = pybind11;

namespace {

constexpr const char *kSharedMemory = "/dev/shm";

// The folders joblib may make a memmapping folder in, as it chooses one: the folder
// JOBLIB_TEMP_FOLDER names (made absolute as joblib makes it), /dev/shm, the system's temporary
// folder.  One that cannot be found (no usable temporary folder) is left out.
std::vector<std::string> memmapping_places() {
    std::vector<std::string> places;
    auto add = [&](const std::string &place) {
        if (!place.empty() && std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    };
    try {
        py::object given = zentra::py::import_module("os").attr("environ").attr("get")("JOBLIB_TEMP_FOLDER");
        if (!given.is_none()) {
            py::object path = zentra::py::import_module("os.path");
            add(py::str(path.attr("abspath")(path.attr("expanduser")(given))).cast<std::string>());
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    add(kSharedMemory);
    try {
        add(py::str(zentra::py::import_module("tempfile").attr("gettempdir")()).cast<std::string>());
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return places;
}

struct Leftover {
    std::string place, name;
    bool folder;
};

bool starts_with(const char *name, const std::string &prefix) {
    return std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

// The entries of `place` named after `pid` that are this user's: memmapping folders (directories),
// and in /dev/shm named semaphores (regular files).
void list_leftovers(const std::string &place, pid_t pid, std::vector<Leftover> &found) {
    const std::string id = std::to_string(pid);
    const std::string folder = "joblib_memmapping_folder_" + id + "_";
    const std::string semaphores[] = {"sem.loky-" + id + "-", "sem.joblib-" + id + "-"};
    const bool shared = place == kSharedMemory;
    DIR *dir = ::opendir(place.c_str());
    if (!dir) return;
    const uid_t user = ::geteuid();
    while (const dirent *entry = ::readdir(dir)) {
        const bool is_folder = starts_with(entry->d_name, folder);
        const bool is_semaphore =
            shared && (starts_with(entry->d_name, semaphores[0]) || starts_with(entry->d_name, semaphores[1]));
        if (!is_folder && !is_semaphore) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user) continue;
        if (is_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) found.push_back({place, entry->d_name, is_folder});
    }
    ::closedir(dir);
}

// Removes directory `name` of the directory open at `parent` with all it holds, without following
// a symbolic link (one inside is removed as the link it is).
void remove_tree_at(int parent, const char *name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR *dir = ::fdopendir(fd)) {
            std::vector<std::string> names;
            while (const dirent *entry = ::readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            for (const std::string &inner : names)
                if (::unlinkat(fd, inner.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
                    remove_tree_at(fd, inner.c_str());
            ::closedir(dir);  // closes fd
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_leftover(const Leftover &left) {
    const int place = ::open(left.place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place < 0) return;
    if (left.folder)
        remove_tree_at(place, left.name.c_str());
    else
        ::unlinkat(place, left.name.c_str(), 0);
    ::close(place);
}

// True while some process has `pid` (a zombie too: its pid is not free yet).
bool pid_in_use(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

void remove_leftovers_of_ended(pid_t pid) {
    if (pid <= 0) return;
    const std::vector<std::string> places = memmapping_places();
    ::zentra::py::WithoutGil outside;  // reads and removes files only
    std::vector<Leftover> found;
    for (const std::string &place : places) list_leftovers(place, pid, found);
    // listed before the check: an entry of a process that got the pid after it is not among them
    if (found.empty() || pid_in_use(pid)) return;
    for (const Leftover &left : found) remove_leftover(left);
}

}  // namespace zentra::py
