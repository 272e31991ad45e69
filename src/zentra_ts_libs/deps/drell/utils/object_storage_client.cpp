// Object storage clients from service credentials: the endpoints document names the
// token service and the storage hosts; a region table beside this module finds a
// location filed under another resiliency or region.  Also the transfer agent and the
// CSV reader built on those clients.
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/shared_errors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Names such as requests, Config and boto3client are looked up through this object while a
// function runs, so replacing one on the module affects the next call. G.bind(m) has to run before
// the first lookup.
zp::Globals G;
const zp::LazyModule kJson{"json"};
const zp::LazyModule kOs{"os"};
const zp::LazyAttr kUrlSplit{"urllib.parse", "urlsplit"};
const zp::LazyAttr kStringIO{"io", "StringIO"};

// Shared by five entry points, whose functions take the arguments by position in this order.
// csv_to_pandasdf spells out its own signature with object_name in second place, so a default
// changed here has to be changed there too.
constexpr const char *kCredentialsSig = "(credentials, resiliency='cross-region', region='us', public=True, location='us-geo')";

// The endpoints document, fetched over https only, its status checked, with a time-out:
// its host names decide where the API key is sent.
py::object endpoints_document(py::handle credentials) {
    // With a dict, get returns None for a missing "endpoints" key, so that case ends in the
    // ValueError below and not in a KeyError, which csv_to_pandasdf would report as a wrong
    // location.
    py::object url = credentials.attr("get")("endpoints");
    if (!py::isinstance<py::str>(url))
        zp::raise(PyExc_ValueError, "the endpoints URL of the credentials must be an https URL, got " +
                                        std::string(py::repr(url)));
    // urlsplit lower-cases the scheme, so "HTTPS" passes the comparison. A text without a scheme
    // yields "" and is refused like "http", before a request is made.
    const std::string scheme = py::str(kUrlSplit()(url).attr("scheme")).cast<std::string>();
    if (scheme != "https")
        zp::raise(PyExc_ValueError, "the endpoints URL must use https, not the scheme '" + scheme + "'");
    // Without a timeout argument requests would wait indefinitely for a silent server.
    py::object response = G("requests").attr("get")(url, py::arg("timeout") = G("REQUEST_TIMEOUT"));
    // Turns a 4xx or 5xx answer into an exception here, so the body of an error reply is not
    // parsed as the endpoints document.
    response.attr("raise_for_status")();
    return response.attr("json")();
}

// Returns nested mappings: visibility ("public" or "private"), then location, then "resiliency"
// and "region". The file is read again on each call, so an edited table takes effect at the next
// fallback lookup in create.
py::object region_table() {
    py::object os_path = kOs().attr("path");
    py::object path = os_path.attr("join")(os_path.attr("dirname")(G("__file__")), "cos_regions.json");
    py::object f = zp::lib::builtins().attr("open")(path, "r");
    py::object table;
    // The file is closed on both ways out: the handler closes it and rethrows the parse error
    // unchanged, the normal path closes it after the load.
    try {
        table = kJson().attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return table;
}

// Expects a bare host name: a scheme already present would be doubled. None or bytes as host makes
// the concatenation raise TypeError.
py::str https(py::handle host) { return py::str(py::str("https://") + py::reinterpret_borrow<py::object>(host)); }

// Common path of boto3client and boto3resource: fetch the document, find the token host and the
// storage host, then call the SDK attribute named by `factory`. A failed dict lookup leaves as
// KeyError, which csv_to_pandasdf relies on to recognise a wrong location.
py::object create(const char *factory, const char *message, py::object credentials, py::object resiliency,
                  py::object region, py::object pub, py::object location) {
    py::object doc = endpoints_document(credentials);
    py::object iam_host = doc[py::str("identity-endpoints")][py::str("iam-token")];
    py::object cos_host = py::str("");
    // An identity test, not a truth test: public=1 or public="yes" selects "private".
    py::str pub_string(pub.is(py::bool_(true)) ? "public" : "private");
    // This path has to exist in the document for the resiliency and region given. An unknown
    // region raises KeyError here; the region table is consulted just when the branch exists but
    // lacks the location.
    py::object branch = doc[py::str("service-endpoints")][resiliency][region][pub_string];
    if (zp::contains(branch, location)) {
        cos_host = branch[location];
    } else {
        // The table says where the location is filed, and the same document is then searched again
        // under that resiliency and region. A location missing from the table as well raises
        // KeyError.
        py::object table = region_table();
        resiliency = table[pub_string][location][py::str("resiliency")];
        region = table[pub_string][location][py::str("region")];
        cos_host = doc[py::str("service-endpoints")][resiliency][region][pub_string][location];
    }
    // Read with get, so a missing entry in a dict of credentials is handed to the SDK as None and
    // does not raise at this point.
    py::object api_key = credentials.attr("get")("apikey");
    py::object instance_id = credentials.attr("get")("resource_instance_id");
    py::object auth_endpoint = https(iam_host) + py::str("/oidc/token");
    py::object service_endpoint = https(cos_host);
    G("LOGGER").attr("info")(message);
    py::object config = G("Config")(py::arg("signature_version") = "oauth");
    // Client and resource receive identical arguments. The SDK's region_name is `location`, for
    // example "us-geo"; `resiliency` and `region` serve the host lookup and are not passed on.
    return G("nexo_boto3").attr(factory)("s3", py::arg("nexo_api_key_id") = api_key,
                                         py::arg("nexo_service_instance_id") = instance_id,
                                         py::arg("nexo_auth_endpoint") = auth_endpoint, py::arg("config") = config,
                                         py::arg("region_name") = location,
                                         py::arg("endpoint_url") = service_endpoint);
}

// Performs the same lookups as create with its default arguments, but builds no client and has no
// region table to fall back on: a document without this path raises KeyError.
py::dict creds_details(py::object credentials) {
    py::object doc = endpoints_document(credentials);
    py::object iam_host = doc[py::str("identity-endpoints")][py::str("iam-token")];
    py::object cos_host =
        doc[py::str("service-endpoints")][py::str("cross-region")][py::str("us")][py::str("public")][py::str("us-geo")];
    py::dict out;
    // A key missing from a credentials dict gives None as the value here, while the document
    // lookups above raise.
    out["api_key"] = credentials.attr("get")("apikey");
    out["service_instance_id"] = credentials.attr("get")("resource_instance_id");
    out["auth_endpoint"] = https(iam_host) + py::str("/oidc/token");
    out["service_endpoint"] = https(cos_host);
    return out;
}

// No endpoints document is fetched on this path. The credentials are read by subscript, so a
// missing entry raises KeyError, and both endpoints are used as given, without a scheme being
// added.
py::object transfer_internal(py::object credentials, py::object location) {
    py::object api_key = credentials[py::str("NEXO_API_KEY_ID")];
    py::object instance_id = credentials[py::str("IAM_SERVICE_ID")];
    py::object auth_endpoint = credentials[py::str("NEXO_AUTH_ENDPOINT")];
    py::object config = G("Config")(py::arg("signature_version") = "oauth");
    py::object endpoint = credentials[py::str("ENDPOINT")];
    py::object client = G("nexo_boto3").attr("client")(
        py::arg("service_name") = "s3", py::arg("nexo_api_key_id") = api_key,
        py::arg("nexo_service_instance_id") = instance_id, py::arg("nexo_auth_endpoint") = auth_endpoint,
        py::arg("config") = config, py::arg("region_name") = location, py::arg("endpoint_url") = endpoint);
    return G("S3Transfer")(client);
}

// Calls boto3client by its module name rather than create directly, so a replacement set on the
// module is used here too.
py::object transfer_external(py::object credentials, py::object resiliency, py::object region, py::object pub,
                             py::object location) {
    return G("S3Transfer")(G("boto3client")(credentials, resiliency, region, pub, location));
}

// Holds the whole read, from making the client to parsing, so that the one try block in
// csv_to_pandasdf can translate errors from all of these steps.
py::object read_object(py::object credentials, py::object object_name, py::object resiliency, py::object region,
                       py::object pub, py::object location, py::dict kwargs) {
    py::object botoc = G("boto3client")(credentials, resiliency, region, pub, location);
    // The keyword is read but not removed, so a given encoding also reaches read_csv. The default
    // applies to an absent keyword; an explicit None is passed on as it is.
    py::object encoding = kwargs.contains("encoding") ? py::object(kwargs["encoding"]) : py::object(py::str("UTF-8"));
    py::object obj = botoc.attr("get_object")(py::arg("Bucket") = credentials[py::str("bucket")],
                                              py::arg("Key") = object_name);
    py::object text = obj[py::str("Body")].attr("read")().attr("decode")(encoding);
    // read_csv would take a plain string for a path, so the decoded text is wrapped in a file-like
    // object.
    py::object sio = kStringIO()(text);
    return G("pd").attr("read_csv")(sio, **kwargs);
}

// Works in three stages: settle the bucket key, read the object, translate errors. a[0] to a[5]
// follow the registered signature: credentials, object_name, resiliency, region, public, location;
// further keywords come from var_kwargs.
py::object csv_to_pandasdf(zp::Args &a) {
    py::object credentials = a[0];
    py::object logger = G("LOGGER");
    // When both spellings are present, "bucket" wins and "BUCKET" stays untouched. Since the
    // mapping itself is changed, a second call with it gives no warning.
    if (zp::contains(credentials, py::str("BUCKET")) && !zp::contains(credentials, py::str("bucket"))) {
        logger.attr("warning")(
            "please use lower case \"bucket\" instead of \"BUCKET\",            fixing for backward compatibility");
        // The value has to be taken out before the old key is deleted.
        py::object value = credentials[py::str("BUCKET")];
        credentials.attr("__delitem__")("BUCKET");
        credentials[py::str("bucket")] = value;
    }
    // Comes after the move, or credentials holding just "BUCKET" would be refused. It also stands
    // outside the try block, so its message is not translated.
    if (!zp::contains(credentials, py::str("bucket")))
        zp::raise(PyExc_Exception, "credentials must bucket key");
    try {
        return read_object(credentials, a[1], a[2], a[3], a[4], a[5], a.var_kwargs());
    } catch (py::error_already_set &e) {
        zp::pass_interrupts(e);
        // For example, region="xx" fails in create's branch lookup with KeyError and arrives here.
        // Testing this first means the SDK's error class need not be looked up for it.
        if (e.matches(PyExc_KeyError)) {
            logger.attr("error")(
                "Please provide correct location. resiliency and region are optional"
                " but you can try to skip them if you are not sure of correct values.");
            zp::raise_from_none(PyExc_Exception, "Please provide correct location and object key");
        }
        py::object client_error;
        // ClientError is a lazy name, so this lookup can itself fail when the SDK cannot be
        // imported.
        try {
            client_error = G("ClientError");
        } catch (py::error_already_set &no_sdk) {
            zp::pass_interrupts(no_sdk);
            // A bare throw inside this inner handler would rethrow no_sdk, so the outer error is
            // named.
            throw e;  // no SDK: the error raised is the caller's answer
        }
        // Errors of other kinds, such as the ValueError for a non-https URL or a parser error from
        // read_csv, leave unchanged.
        if (!e.matches(client_error)) throw;
        py::object err = e.value();
        // The service's error code sits in the exception's response mapping. "NoSuchKey" means the
        // object does not exist; another code, such as "AccessDenied", gets the general message
        // below.
        py::object code = err.attr("response")[py::str("Error")][py::str("Code")];
        if (py::str("NoSuchKey").equal(code)) {
            logger.attr("error")("Please provide correct location and object key");
            zp::raise_from_none(PyExc_Exception, "Please provide correct location and object key");
        }
        // The service's own text goes to the log, since the exception raised next has a fixed
        // message.
        logger.attr("error")(py::str("boto3 client error: {}").format(err));
        zp::raise_from_none(PyExc_Exception, "Error in boto3 client");
    }
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Object storage clients, resources and transfer agents from service credentials, and CSV objects "
              "read into data frames.";
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("REQUEST_TIMEOUT") = py::float_(30.0);
    // Two-part entries name a module, three-part ones an attribute of a module. They are
    // registered, not imported, so that this module can load without the packages.
    zp::lazy_globals(m, {{"requests", "requests"},
                         {"pd", "pandas"},
                         {"nexo_boto3", "nexo_boto3"},
                         {"Config", "nexo_botocore.client", "Config"},
                         {"ClientError", "nexo_botocore.exceptions", "ClientError"},
                         {"S3Transfer", "nexo_boto3.s3.transfer", "S3Transfer"}});

    zp::def(m, "creds_details", "(credentials)", creds_details,
            "The sign-in values for the fixed endpoint cross-region/us/public/us-geo: a dict of \"api_key\", "
            "\"service_instance_id\", \"auth_endpoint\" (https token endpoint) and \"service_endpoint\". The "
            "endpoints document is fetched over https only (ValueError naming another scheme, before any "
            "request), with REQUEST_TIMEOUT seconds and its status checked.");
    zp::def(m, "boto3client", kCredentialsSig,
            [](py::object c, py::object res, py::object reg, py::object pub, py::object loc) {
                return create("client", "Creating client...", c, res, reg, pub, loc);
            },
            "The SDK's \"s3\" client for the storage host of `location` (looked up under resiliency, region "
            "and visibility, else through the region table cos_regions.json beside this module); `public` "
            "selects \"public\" only when it is True itself. region_name is the location code. The endpoints "
            "document is fetched over https only, with REQUEST_TIMEOUT seconds and its status checked.");
    zp::def(m, "boto3resource", kCredentialsSig,
            [](py::object c, py::object res, py::object reg, py::object pub, py::object loc) {
                return create("resource", "Creating resources...", c, res, reg, pub, loc);
            },
            "The SDK's \"s3\" resource, found as `boto3client` finds its client.");
    // Accepts all five arguments but uses just credentials and location; the common signature lets
    // nexo_cos_s3_transfer_agent call either agent the same way.
    zp::def(m, "_nexo_cos_s3_transfer_agent_internal", kCredentialsSig,
            [](py::object c, py::object, py::object, py::object, py::object loc) { return transfer_internal(c, loc); },
            "S3Transfer over a client made straight from direct-endpoint credentials (\"NEXO_API_KEY_ID\", "
            "\"IAM_SERVICE_ID\", \"NEXO_AUTH_ENDPOINT\", \"ENDPOINT\"); region_name is `location`.");
    zp::def(m, "_nexo_cos_s3_transfer_agent_external", kCredentialsSig, transfer_external,
            "S3Transfer over the client of `boto3client`.");
    zp::def(m, "nexo_cos_s3_transfer_agent", kCredentialsSig,
            [](py::object c, py::object res, py::object reg, py::object pub, py::object loc) -> py::object {
                // A truth test: an absent, None or empty "ENDPOINT" leads to the external agent.
                // This key is distinct from the lower-case "endpoints", which holds the URL of the
                // endpoints document.
                if (zp::py_truth(c.attr("get")("ENDPOINT")))
                    return G("_nexo_cos_s3_transfer_agent_internal")(c, res, reg, pub, loc);
                return G("_nexo_cos_s3_transfer_agent_external")(c, res, reg, pub, loc);
            },
            "The SDK's managed transfer agent: built straight from direct-endpoint credentials when their "
            "\"ENDPOINT\" is set, otherwise over `boto3client`.");
    zp::def(m, "csv_to_pandasdf",
            "(credentials, object_name, resiliency='cross-region', region='us', public=True, location='us-geo', "
            "**kwargs)",
            csv_to_pandasdf,
            "Reads the CSV object `object_name` of the credentials' \"bucket\" into a DataFrame (read_csv with "
            "every keyword; \"encoding\", default UTF-8, also decodes the object). An older \"BUCKET\" key is "
            "moved to \"bucket\" in the caller's mapping, with a warning. A missing key or location raises "
            "Exception \"Please provide correct location and object key\" (every KeyError of the read does); "
            "another service error \"Error in boto3 client\". The object is held in memory whole.");
}
