"""Object storage SDK: clients and resources with token signing."""
from nexo_boto3._factories import client, resource
