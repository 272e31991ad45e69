// Clients and resources of the object storage SDK: boto3's, for a given endpoint.  A
// configuration marked for token signing (nexo_botocore.client.Config with
// signature_version "oauth") makes every request carry a bearer token that is obtained
// from the token endpoint for the API key on first use and renewed before it expires,
// plus the service instance identifier.  The API key goes only to the token endpoint:
// it is kept inside the request hook, never on the client, in a header or in a log line.
#include <memory>
#include <optional>
#include <algorithm>
#include <string>

#include "zentra/parallel/budget_clock.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyModule kBoto3{"boto3"};
const zp::LazyModule kRequests{"requests"};
const zp::LazyAttr kUrlSplit{"urllib.parse", "urlsplit"};
zp::Globals G;

constexpr const char *kTokenMark = "nexo_token_signing";
constexpr const char *kInstanceHeader = "nexo-service-instance-id";
constexpr const char *kGrantType = "urn:nexo:params:oauth:grant-type:apikey";

struct TokenState {
    std::optional<std::string> api_key;
    std::string auth_endpoint;
    std::optional<std::string> instance_id;
    std::string token;
    double renew_at = 0.0;  // on the budget clock
    bool have_token = false;
};

std::optional<std::string> optional_text(py::handle value, const char *what) {
    if (value.is_none()) return std::nullopt;
    if (!py::isinstance<py::str>(value))
        zp::raise(PyExc_TypeError, std::string(what) + " must be a str or None, not " +
                                       std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    return value.cast<std::string>();
}

// The token endpoint must be https: the API key travels to it.
std::string checked_auth_endpoint(py::handle endpoint) {
    if (!py::isinstance<py::str>(endpoint))
        zp::raise(PyExc_ValueError, "token signing needs an https token endpoint, got " +
                                        std::string(py::repr(endpoint)));
    const std::string scheme = py::str(kUrlSplit()(endpoint).attr("scheme")).cast<std::string>();
    if (scheme != "https")
        zp::raise(PyExc_ValueError, "the token endpoint must use https, not the scheme '" + scheme + "'");
    return endpoint.cast<std::string>();
}

// A current token, fetched or renewed through requests (looked up at call time).
std::string current_token(TokenState &s) {
    if (s.have_token && zentra::parallel::budget_clock() < s.renew_at) return s.token;
    if (!s.api_key || s.api_key->empty())
        zp::raise(PyExc_ValueError, "token signing needs an API key (nexo_api_key_id)");
    py::dict data;
    data["grant_type"] = kGrantType;
    data["apikey"] = *s.api_key;
    py::dict headers;
    headers["Accept"] = "application/json";
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    py::object response = kRequests.attr("post")(s.auth_endpoint, py::arg("data") = data,
                                                 py::arg("headers") = headers,
                                                 py::arg("timeout") = G("TOKEN_TIMEOUT"));
    response.attr("raise_for_status")();
    py::object body = response.attr("json")();
    py::object token = body[py::str("access_token")];
    if (!py::isinstance<py::str>(token) || py::len(token) == 0)
        zp::raise(PyExc_ValueError, "the token service answered without an access token");
    double lifetime = 3600.0;
    py::object expires = body.attr("get")("expires_in");
    if (!expires.is_none()) lifetime = py::float_(expires).cast<double>();
    // renew when four fifths of the lifetime have passed (at most one minute early)
    const double early = std::min(60.0, lifetime / 5.0);
    s.token = token.cast<std::string>();
    s.renew_at = zentra::parallel::budget_clock() + std::max(0.0, lifetime - early);
    s.have_token = true;
    return s.token;
}

// Adds the bearer token and the instance identifier to every request of `events`.
void install_token_hook(py::object events, const std::shared_ptr<TokenState> &state) {
    py::module_ m = zentra::py::import_module("nexo_boto3._factories");
    py::object hook = zp::function(
        m, "token_hook", "(params=None, **kwargs)",
        [state](zp::Args &a) -> py::object {
            py::object params = a[0];
            if (params.is_none()) return py::none();
            py::object headers = params.attr("setdefault")("headers", py::dict());
            headers[py::str("Authorization")] = py::str("Bearer " + current_token(*state));
            if (state->instance_id) headers[py::str(kInstanceHeader)] = py::str(*state->instance_id);
            return py::none();
        },
        "Puts the bearer token and the service instance identifier on a request.");
    // the client's own node, first: handlers of more specific or wildcard names (a stubbed
    // bucket answering the call) run before those of plain "before-call.<service>"
    events.attr("register_first")("before-call.*.*", hook);
}

std::shared_ptr<TokenState> token_state(py::handle api_key, py::handle instance_id, py::handle auth_endpoint) {
    auto s = std::make_shared<TokenState>();
    s->auth_endpoint = checked_auth_endpoint(auth_endpoint);
    s->api_key = optional_text(api_key, "nexo_api_key_id");
    s->instance_id = optional_text(instance_id, "nexo_service_instance_id");
    return s;
}

bool token_signing(py::handle config) {
    if (config.is_none()) return false;
    auto mark = zp::try_getattr(config, kTokenMark);
    return mark && zp::py_truth(*mark);
}

py::object make(const char *factory, zp::Args &a) {
    py::object service = a[0];
    py::object config = a[4];
    py::dict kw = a.var_kwargs();
    kw["config"] = config;
    kw["region_name"] = a[5];
    kw["endpoint_url"] = a[6];
    std::shared_ptr<TokenState> state;
    if (token_signing(config)) state = token_state(a[1], a[2], a[3]);
    py::object made = kBoto3.attr(factory)(service, **kw);
    if (state) {
        py::object client = std::string(factory) == "resource" ? made.attr("meta").attr("client") : made;
        install_token_hook(client.attr("meta").attr("events"), state);
    }
    return made;
}

constexpr const char *kSig =
    "(service_name, nexo_api_key_id=None, nexo_service_instance_id=None, nexo_auth_endpoint=None, "
    "config=None, region_name=None, endpoint_url=None, **kwargs)";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Client and resource factories of the object storage SDK over boto3, with token signing.";
    G.bind(m);
    m.attr("TOKEN_TIMEOUT") = py::float_(30.0);
    zp::def(m, "client", kSig, [](zp::Args &a) { return make("client", a); },
            "boto3's client for `service_name` at `endpoint_url`, `region_name` taken as given. With a "
            "configuration marked for token signing, requests carry a bearer token obtained from the https "
            "`nexo_auth_endpoint` for the API key (on first use, renewed before expiry; TOKEN_TIMEOUT "
            "seconds per token request) and the service instance identifier. Other keywords go to boto3.");
    zp::def(m, "resource", kSig, [](zp::Args &a) { return make("resource", a); },
            "boto3's resource for `service_name`, made as `client` makes a client.");
}
