// What joblib and its process pools leave named after the process that made them, once that
// process has ended:
//  - joblib's memmapping folders, joblib_memmapping_folder_<pid>_<manager id>_<call id>, in
//    /dev/shm (else in the folder JOBLIB_TEMP_FOLDER names, or the system's temporary folder);
//  - the named semaphores of loky and joblib, /dev/shm/sem.loky-<pid>-... and sem.joblib-<pid>-....
// A process removes them itself as it ends (its exit hooks), and its resource tracker removes
// those it was told of once the process and all its workers are gone, some time after the end.
// A process killed between making one and telling its tracker leaves it for good: joblib makes
// the folder of a pool in /dev/shm first, then (on its first pool) starts the tracker, and only
// then tells it.  A process ended by a signal runs no exit hook.
//
//   zp::remove_leftovers_of_ended(pid);   // the child of an asynchronous run, known to have ended
#pragma once

#include <sys/types.h>

namespace zentra::py {

// Removes what process `pid` left of the kinds above.  For a process that this process started
// (or had started) and knows to have ended: its pid may be another process's by now, so the
// entries named after it are listed first and removed only when, after the listing, no process
// has the pid (a process that has it is left alone, with everything named after it; one that got
// it after the check made none of the entries listed).  Only entries of this process's user are
// removed, folders as folders and semaphores as files, and no symbolic link is followed.  An
// entry that cannot be removed (gone meanwhile, removed by the tracker at the same time) stays
// as it is; nothing is raised for it.  Needs the GIL (released while the folders are read and
// removed).
void remove_leftovers_of_ended(pid_t pid);

}  // namespace zentra::py
