"""The server on its target interface name and port: eth0:502 inside a network namespace."""

import os
import shutil
import subprocess

import pytest

from modbus_harness import Server

SERVER_ADDRESS = "10.213.7.1"
CLIENT_ADDRESS = "10.213.7.2"


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=20)


@pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")
@pytest.mark.skipif(shutil.which("ip") is None, reason="iproute2 (ip) is not installed")
def test_listens_on_eth0_port_502_in_a_namespace():
    tag = f"{os.getpid() % 100000}"
    server_ns, client_ns = f"am-mbs-{tag}", f"am-mbc-{tag}"
    outer, inner = f"amvo{tag}", f"amvi{tag}"
    server = None
    try:
        ip("netns", "add", server_ns)
        ip("netns", "add", client_ns)
        ip("link", "add", inner, "type", "veth", "peer", "name", outer)
        ip("link", "set", inner, "netns", server_ns)
        ip("link", "set", outer, "netns", client_ns)
        ip("-n", server_ns, "link", "set", inner, "name", "eth0")
        ip("-n", server_ns, "addr", "add", f"{SERVER_ADDRESS}/30", "dev", "eth0")
        ip("-n", server_ns, "link", "set", "eth0", "up")
        ip("-n", server_ns, "link", "set", "lo", "up")
        ip("-n", client_ns, "addr", "add", f"{CLIENT_ADDRESS}/30", "dev", outer)
        ip("-n", client_ns, "link", "set", outer, "up")

        server = Server(port=502, interface=None, netns=server_ns)  # built-in eth0 and 502
        server.wait_ready()
        server.wait_for(rf"IP for automation eth interafce: eth0 : {SERVER_ADDRESS}$")
        server.wait_for(rf"Mb listener Start - \[IP, Port, FD, Listening, Error\] {SERVER_ADDRESS}, 502, ")
        server.command("set WeldFbValues 16 4242")

        r = subprocess.run(["ip", "netns", "exec", client_ns, "mbpoll", "-m", "tcp", "-a", "1", "-0", "-1",
                            "-t", "3", "-r", "16", "-c", "1", "-o", "3", SERVER_ADDRESS],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and "[16]: \t4242" in r.stdout, r.stdout + r.stderr
        server.wait_for(rf"Accepted MB Connection Stream Status \[IP, Port, FD, Initialized\] {CLIENT_ADDRESS}, ")
    finally:
        if server is not None:
            server.stop()
        for ns in (server_ns, client_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)
