import builtins
import io
import logging

import botocore
import pandas as pd
import pytest
import requests
from botocore.response import StreamingBody
from botocore.stub import Stubber

import nexo_boto3
from zentra_ts_libs.deps.drell.utils import object_storage_client as osc

MOD = "zentra_ts_libs.deps.drell.utils.object_storage_client"

DOC = {
    "identity-endpoints": {"iam-token": "iam.example.test"},
    "service-endpoints": {
        "cross-region": {"us": {"public": {"us-geo": "s3.us.example.test"},
                                "private": {"us-geo": "s3.private.us.example.test"}}},
        "regional": {"us-south": {"public": {"us-south": "s3.south.example.test"},
                                  "private": {"us-south": "s3.private.south.example.test"}}},
    },
}
CREDS = {"endpoints": "https://control.example.test/endpoints", "apikey": "KEY-123", "resource_instance_id": "inst-1"}


class Response:
    def __init__(self, body, status=200):
        self.body, self.status_code = body, status

    def json(self):
        return self.body

    def raise_for_status(self):
        if self.status_code >= 400:
            raise requests.HTTPError(f"{self.status_code} error")


@pytest.fixture
def net(monkeypatch):
    """Replaces the network: the endpoints GET, the token POST; records table opens and SDK calls."""
    state = {"gets": [], "posts": [], "opens": [], "sdk": [], "doc": DOC, "status": 200}

    def get(url, **kw):
        state["gets"].append((url, kw))
        return Response(state["doc"], state["status"])

    def post(url, **kw):
        state["posts"].append((url, kw))
        return Response({"access_token": "TOKEN-9", "expires_in": 3600})

    real_open = builtins.open

    def opener(path, *a, **kw):
        if str(path).endswith("cos_regions.json"):
            state["opens"].append(path)
        return real_open(path, *a, **kw)

    monkeypatch.setattr(requests, "get", get)
    monkeypatch.setattr(requests, "post", post)
    monkeypatch.setattr(builtins, "open", opener)
    return state


@pytest.fixture
def sdk(monkeypatch, net):
    """nexo_boto3.client / resource recorded and answered with a sentinel."""
    def factory(kind):
        def f(*args, **kw):
            net["sdk"].append((kind, args, kw))
            return ("made", kind)
        return f
    monkeypatch.setattr(nexo_boto3, "client", factory("client"))
    monkeypatch.setattr(nexo_boto3, "resource", factory("resource"))
    return net


KEYS = ["nexo_api_key_id", "nexo_service_instance_id", "nexo_auth_endpoint", "config", "region_name", "endpoint_url"]


def test_client_with_defaults_reads_no_table(sdk, caplog):
    with caplog.at_level(logging.INFO, logger=MOD):
        assert osc.boto3client(CREDS) == ("made", "client")
    kind, args, kw = sdk["sdk"][0]
    assert args == ("s3",) and list(kw) == KEYS
    assert kw["region_name"] == "us-geo" and kw["endpoint_url"] == "https://s3.us.example.test"
    assert kw["nexo_auth_endpoint"] == "https://iam.example.test/oidc/token"
    assert kw["nexo_api_key_id"] == "KEY-123" and kw["nexo_service_instance_id"] == "inst-1"
    assert kw["config"].signature_version is botocore.UNSIGNED and kw["config"].nexo_token_signing
    assert sdk["opens"] == []
    assert [r.getMessage() for r in caplog.records if r.name == MOD] == ["Creating client..."]
    # https only, a time-out, one GET
    assert sdk["gets"] == [(CREDS["endpoints"], {"timeout": osc.REQUEST_TIMEOUT})]


def test_resource_logs_its_own_line(sdk, caplog):
    with caplog.at_level(logging.INFO, logger=MOD):
        assert osc.boto3resource(CREDS, "cross-region", "us", True, "us-geo") == ("made", "resource")
    assert sdk["sdk"][0][0] == "resource" and list(sdk["sdk"][0][2]) == KEYS
    assert [r.getMessage() for r in caplog.records if r.name == MOD] == ["Creating resources..."]


@pytest.mark.parametrize("public", [1, "yes", False])
def test_public_is_an_identity_test(sdk, public):
    osc.boto3client(CREDS, public=public)
    assert sdk["sdk"][0][2]["endpoint_url"] == "https://s3.private.us.example.test"


def test_region_table_finds_a_location_of_another_branch(sdk):
    osc.boto3client(CREDS, location="us-south")
    kw = sdk["sdk"][0][2]
    assert kw["endpoint_url"] == "https://s3.south.example.test" and kw["region_name"] == "us-south"
    assert len(sdk["opens"]) == 1


@pytest.mark.parametrize("kwargs, key, table_read", [
    ({"region": "eu"}, "eu", False),              # the region branch itself is missing
    ({"location": "nowhere"}, "nowhere", True),   # neither the document nor the table knows it
])
def test_missing_members_raise_key_error(sdk, kwargs, key, table_read):
    with pytest.raises(KeyError) as info:
        osc.boto3client(CREDS, **kwargs)
    assert info.value.args == (key,)
    assert bool(sdk["opens"]) is table_read and sdk["sdk"] == []


def test_creds_details_uses_the_fixed_branch(sdk):
    doc = {**DOC, "identity-endpoints": {"iam-token": "https://iam.example.test"}}
    sdk["doc"] = doc
    out = osc.creds_details({"endpoints": CREDS["endpoints"]})
    assert list(out.items()) == [("api_key", None), ("service_instance_id", None),
                                 ("auth_endpoint", "https://https://iam.example.test/oidc/token"),
                                 ("service_endpoint", "https://s3.us.example.test")]
    assert sdk["opens"] == [] and sdk["sdk"] == []
    with pytest.raises(TypeError):
        osc.creds_details(CREDS, "x")


@pytest.mark.parametrize("url, scheme", [("http://control.example.test/e", "http"), ("file:///etc/passwd", "file"),
                                         ("control.example.test/e", "")])
def test_endpoints_must_be_https(sdk, url, scheme):
    with pytest.raises(ValueError, match=f"not the scheme '{scheme}'"):
        osc.boto3client({**CREDS, "endpoints": url})
    with pytest.raises(ValueError):
        osc.creds_details({"apikey": "k"})  # no endpoints member at all
    assert sdk["gets"] == []


def test_an_error_status_raises(sdk):
    sdk["status"] = 503
    with pytest.raises(requests.HTTPError):
        osc.boto3client(CREDS)
    assert sdk["sdk"] == []


# ---------------------------------------------------------------- transfer agent

DIRECT = {"ENDPOINT": "https://s3.direct.example.test", "NEXO_API_KEY_ID": "KEY-123", "IAM_SERVICE_ID": "inst-1",
          "NEXO_AUTH_ENDPOINT": "https://iam.example.test/oidc/token"}


@pytest.fixture
def real_sdk(monkeypatch, net):
    """The real factories, recorded."""
    real = nexo_boto3.client

    def client(*args, **kw):
        net["sdk"].append(("client", args, kw))
        return real(*args, **kw)
    monkeypatch.setattr(nexo_boto3, "client", client)
    return net


def test_transfer_agent_direct_credentials(real_sdk, caplog):
    from boto3.s3.transfer import S3Transfer
    with caplog.at_level(logging.DEBUG, logger=MOD):
        agent = osc.nexo_cos_s3_transfer_agent(DIRECT, "regional", "eu", False, "eu-central")
    assert isinstance(agent, S3Transfer)
    kind, args, kw = real_sdk["sdk"][0]
    assert args == () and list(kw) == ["service_name"] + KEYS
    assert kw["region_name"] == "eu-central" and kw["endpoint_url"] == DIRECT["ENDPOINT"]
    assert real_sdk["gets"] == [] and real_sdk["opens"] == [] and real_sdk["posts"] == []
    assert not [r for r in caplog.records if r.name == MOD]


@pytest.mark.parametrize("endpoint", ["", None])
def test_transfer_agent_service_credentials(real_sdk, endpoint):
    agent = osc.nexo_cos_s3_transfer_agent({**CREDS, "ENDPOINT": endpoint}, location="us-south")
    assert agent is not None and real_sdk["gets"]
    assert real_sdk["sdk"][0][2]["endpoint_url"] == "https://s3.south.example.test"


def test_transfer_agent_missing_member(real_sdk):
    creds = dict(DIRECT)
    del creds["IAM_SERVICE_ID"]
    with pytest.raises(KeyError, match="IAM_SERVICE_ID"):
        osc.nexo_cos_s3_transfer_agent(creds)
    assert real_sdk["sdk"] == []


# ---------------------------------------------------------------- CSV reading

@pytest.fixture
def bucket(monkeypatch, net):
    """Real clients whose bucket is a Stubber; `queue` holds the answers; `headers` what requests carried."""
    real = nexo_boto3.client
    state = {"queue": [], "headers": [], "net": net}

    def client(*args, **kw):
        c = real(*args, **kw)
        c.meta.events.register("before-call.*.*", lambda params, **_: state["headers"].append(dict(params["headers"])))
        stub = Stubber(c)
        for kind, value, expected in state["queue"]:
            if kind == "ok":
                stub.add_response("get_object", {"Body": StreamingBody(io.BytesIO(value), len(value))}, expected)
            else:
                stub.add_client_error("get_object", service_error_code=value, expected_params=expected)
        state["queue"].clear()
        stub.activate()
        return c
    monkeypatch.setattr(nexo_boto3, "client", client)
    return state


def test_csv_read_end_to_end(bucket):
    bucket["queue"].append(("ok", b"a,b\n1,2\n3,4\n", {"Bucket": "bk", "Key": "data.csv"}))
    df = osc.csv_to_pandasdf({**CREDS, "bucket": "bk"}, "data.csv")
    pd.testing.assert_frame_equal(df, pd.DataFrame({"a": [1, 3], "b": [2, 4]}))
    # the token came from the token service for the key; the key itself went nowhere else
    (url, kw), = bucket["net"]["posts"]
    assert url == "https://iam.example.test/oidc/token" and kw["data"]["apikey"] == "KEY-123" and kw["timeout"]
    headers, = bucket["headers"]
    assert headers["Authorization"] == "Bearer TOKEN-9" and headers["nexo-service-instance-id"] == "inst-1"
    assert "KEY-123" not in repr(headers)


def test_old_bucket_key_is_moved_with_a_warning(bucket, caplog):
    bucket["queue"].append(("ok", b"a\n1\n", {"Bucket": "old", "Key": "k"}))
    creds = {**CREDS, "BUCKET": "old"}
    with caplog.at_level(logging.INFO, logger=MOD):
        osc.csv_to_pandasdf(creds, "k")
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == [
        'please use lower case "bucket" instead of "BUCKET",' + " " * 12 + "fixing for backward compatibility"]
    assert creds["bucket"] == "old" and "BUCKET" not in creds


def test_both_bucket_keys_keep_lower_case(bucket, caplog):
    bucket["queue"].append(("ok", b"a\n1\n", {"Bucket": "new", "Key": "k"}))
    creds = {**CREDS, "BUCKET": "old", "bucket": "new"}
    with caplog.at_level(logging.WARNING, logger=MOD):
        osc.csv_to_pandasdf(creds, "k")
    assert not caplog.records and creds["BUCKET"] == "old"


def test_no_bucket_key(bucket):
    with pytest.raises(Exception, match="^credentials must bucket key$"):
        osc.csv_to_pandasdf(dict(CREDS), "k")
    assert bucket["net"]["gets"] == []


KEY_MSG = ("Please provide correct location. resiliency and region are optional"
           " but you can try to skip them if you are not sure of correct values.")


@pytest.mark.parametrize("code, kwargs, logged, raised", [
    ("NoSuchKey", {}, "Please provide correct location and object key", "Please provide correct location and object key"),
    ("AccessDenied", {}, "boto3 client error: An error occurred (AccessDenied)", "Error in boto3 client"),
    (None, {"location": "nowhere"}, KEY_MSG, "Please provide correct location and object key"),
])
def test_failure_table(bucket, caplog, code, kwargs, logged, raised):
    if code:
        bucket["queue"].append(("error", code, {"Bucket": "bk", "Key": "k"}))
    with caplog.at_level(logging.INFO, logger=MOD), pytest.raises(Exception) as info:
        osc.csv_to_pandasdf({**CREDS, "bucket": "bk"}, "k", **kwargs)
    assert type(info.value) is Exception and info.value.args == (raised,)
    assert info.value.__cause__ is None and info.value.__context__ is None and info.value.__suppress_context__
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(logged)


def test_read_csv_gets_every_keyword_and_its_errors_pass(bucket, monkeypatch):
    seen = {}
    real = pd.read_csv

    def read_csv(buf, **kw):
        seen.update(kw)
        return real(buf, **kw)
    monkeypatch.setattr(pd, "read_csv", read_csv)
    bucket["queue"].append(("ok", "x;y\né;2\n".encode("latin-1"), {"Bucket": "bk", "Key": "k"}))
    df = osc.csv_to_pandasdf({**CREDS, "bucket": "bk"}, "k", encoding="latin-1", sep=";")
    assert df["x"].tolist() == ["é"] and seen == {"encoding": "latin-1", "sep": ";"}
    bucket["queue"].append(("ok", b"", {"Bucket": "bk", "Key": "k"}))
    with pytest.raises(pd.errors.EmptyDataError):
        osc.csv_to_pandasdf({**CREDS, "bucket": "bk"}, "k")


def test_other_errors_pass_unchanged(bucket):
    with pytest.raises(ValueError, match="https"):
        osc.csv_to_pandasdf({**CREDS, "endpoints": "http://x.test/e", "bucket": "bk"}, "k")
