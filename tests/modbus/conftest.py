import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from modbus_harness import Server, server_binary  # noqa: E402


@pytest.fixture
def server():
    if not os.path.exists(server_binary()):
        pytest.fail(f"{server_binary()} is not built")
    s = Server()
    try:
        s.wait_ready()
        yield s
    finally:
        s.stop()
