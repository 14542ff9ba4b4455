import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from modbus_harness import Server, server_binary  # noqa: E402


def serve(verbosity):
    if not os.path.exists(server_binary()):
        pytest.fail(f"{server_binary()} is not built")
    s = Server(verbosity=verbosity)
    try:
        s.wait_ready()
        yield s
    finally:
        s.stop()


@pytest.fixture
def server():
    yield from serve(0)


@pytest.fixture
def verbose_server():
    """At verbosity 1, which logs an unsupported function code as soon as its head is in."""
    yield from serve(1)
