"""The object storage SDK layer over boto3: configuration, factories, token signing."""
import io

import boto3
import botocore
import botocore.config
import botocore.exceptions
import pytest
import requests
from botocore.response import StreamingBody
from botocore.stub import Stubber

import nexo_boto3
import nexo_boto3.s3.transfer
import nexo_boto3._factories as factories
import nexo_botocore.client
import nexo_botocore.exceptions


def test_the_sdk_objects_are_boto3s_own():
    assert nexo_botocore.exceptions.ClientError is botocore.exceptions.ClientError
    assert nexo_boto3.s3.transfer.S3Transfer is boto3.s3.transfer.S3Transfer
    cfg = nexo_botocore.client.Config(signature_version="oauth", read_timeout=7)
    assert isinstance(cfg, botocore.config.Config) and cfg.signature_version is botocore.UNSIGNED
    assert cfg.read_timeout == 7 and cfg.nexo_token_signing
    plain = nexo_botocore.client.Config(signature_version="s3v4")
    assert plain.signature_version == "s3v4" and not hasattr(plain, "nexo_token_signing")


class Response:
    def __init__(self, body, status=200):
        self.body, self.status_code = body, status

    def json(self):
        return self.body

    def raise_for_status(self):
        if self.status_code >= 400:
            raise requests.HTTPError(f"{self.status_code}")


@pytest.fixture
def tokens(monkeypatch):
    state = {"posts": [], "expires_in": 3600, "status": 200}

    def post(url, **kw):
        state["posts"].append((url, kw))
        return Response({"access_token": f"T{len(state['posts'])}", "expires_in": state["expires_in"]},
                        state["status"])
    monkeypatch.setattr(requests, "post", post)
    monkeypatch.setattr(requests, "get", lambda *a, **k: pytest.fail("no GET expected"))
    return state


def make_client(**over):
    kw = dict(nexo_api_key_id="SECRET-KEY", nexo_service_instance_id="inst-7",
              nexo_auth_endpoint="https://iam.example.test/oidc/token",
              config=nexo_botocore.client.Config(signature_version="oauth"), region_name="us-geo",
              endpoint_url="https://s3.example.test")
    kw.update(over)
    return nexo_boto3.client("s3", **kw)


def stubbed(client, n):
    seen = []
    client.meta.events.register("before-call.*.*", lambda params, **_: seen.append(dict(params["headers"])))
    stub = Stubber(client)
    for _ in range(n):
        stub.add_response("get_object", {"Body": StreamingBody(io.BytesIO(b"x"), 1)}, {"Bucket": "b", "Key": "k"})
    stub.activate()
    return seen


def test_token_obtained_once_and_sent_as_bearer(tokens):
    client = make_client()
    assert tokens["posts"] == []  # nothing fetched before the first request
    seen = stubbed(client, 2)
    assert client.get_object(Bucket="b", Key="k")["Body"].read() == b"x"
    client.get_object(Bucket="b", Key="k")
    assert len(tokens["posts"]) == 1
    url, kw = tokens["posts"][0]
    assert url == "https://iam.example.test/oidc/token" and kw["data"]["apikey"] == "SECRET-KEY" and kw["timeout"]
    assert [h["Authorization"] for h in seen] == ["Bearer T1", "Bearer T1"]
    assert all(h["nexo-service-instance-id"] == "inst-7" for h in seen)
    assert client.meta.region_name == "us-geo" and client.meta.endpoint_url == "https://s3.example.test"
    # the key is on no request and in no representation
    assert "SECRET-KEY" not in repr(seen) + repr(client) + repr(vars(client)) + repr(client.meta.config)


def test_token_renewed_when_expired(tokens):
    tokens["expires_in"] = 0
    client = make_client()
    seen = stubbed(client, 2)
    client.get_object(Bucket="b", Key="k")
    client.get_object(Bucket="b", Key="k")
    assert [h["Authorization"] for h in seen] == ["Bearer T1", "Bearer T2"]


@pytest.mark.parametrize("lifetime, renewed_at", [(100, 80.0), (3600, 3540.0)])  # a fifth early, a minute at most
def test_token_renewed_once_it_nears_its_end(tokens, held_clock, lifetime, renewed_at):
    tokens["expires_in"] = lifetime
    client = make_client()
    seen = stubbed(client, 3)
    client.get_object(Bucket="b", Key="k")  # at 0 s of the held budget clock
    held_clock.advance(renewed_at - 0.5)
    client.get_object(Bucket="b", Key="k")
    held_clock.advance(0.5)
    client.get_object(Bucket="b", Key="k")
    assert [h["Authorization"] for h in seen] == ["Bearer T1", "Bearer T1", "Bearer T2"]


def test_token_service_errors_surface(tokens):
    tokens["status"] = 401
    client = make_client()
    stubbed(client, 1)
    with pytest.raises(requests.HTTPError):
        client.get_object(Bucket="b", Key="k")


@pytest.mark.parametrize("endpoint", ["http://iam.example.test/oidc/token", None])
def test_token_endpoint_must_be_https(tokens, endpoint):
    with pytest.raises(ValueError):
        make_client(nexo_auth_endpoint=endpoint)
    assert tokens["posts"] == []


def test_resource_signs_through_its_client(tokens):
    res = nexo_boto3.resource("s3", nexo_api_key_id="SECRET-KEY", nexo_auth_endpoint="https://iam.example.test/t",
                              config=nexo_botocore.client.Config(signature_version="oauth"), region_name="eu-geo",
                              endpoint_url="https://s3.example.test")
    seen = stubbed(res.meta.client, 1)
    res.meta.client.get_object(Bucket="b", Key="k")
    assert seen[0]["Authorization"] == "Bearer T1" and "nexo-service-instance-id" not in seen[0]
    assert factories.TOKEN_TIMEOUT > 0
