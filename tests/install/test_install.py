"""The installed tree, the service unit and the Debian packages of a build.

The tree must be exactly the one docs/install.md lists; the packages must
hold the same files, per component, with dependencies naming the packages of
every shared library the programs load."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ["AM_BUILD_DIR"])
UNIT = "/usr/lib/systemd/system/automation-module.service"
PACKAGES = {"daemon": "automation-module", "tools": "automation-module-tools"}


def documented_tree():
    """{path: (mode, component)} from the marked block of docs/install.md."""
    text = (SOURCE / "docs/install.md").read_text()
    block = re.search(r"<!-- install-tree:.*?-->\n(.*?)<!-- end install-tree -->", text, re.S)
    assert block, "docs/install.md has no install-tree block"
    tree = {}
    for line in block.group(1).splitlines():
        mode, path, component = line.split()
        tree[path] = (mode, component)
    return tree


def deb_architecture():
    """The Debian architecture the build is for (a cross build's is not the host's)."""
    config = (BUILD / "CPackConfig.cmake").read_text()
    return re.search(r'set\(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "(.+?)"\)', config).group(1)


def cache_value(name):
    match = re.search(rf"^{name}:\w+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    return match.group(1)


def files_under(root, prefix):
    """{path: mode} of every file below root, with the configured prefix
    written as the documented default /usr."""
    found = {}
    for path in Path(root).rglob("*"):
        if path.is_dir():
            continue
        name = "/" + str(path.relative_to(root))
        if name.startswith(prefix + "/"):
            name = "/usr" + name[len(prefix):]
        found[name] = format(path.stat().st_mode & 0o7777, "o")
    return found


def install(destdir, component=None):
    command = ["cmake", "--install", str(BUILD)]
    if component:
        command += ["--component", component]
    subprocess.run(command, check=True, capture_output=True, env={**os.environ, "DESTDIR": str(destdir)})


def expected(component=None):
    return {path: mode for path, (mode, owner) in documented_tree().items() if component in (None, owner)}


@pytest.fixture(scope="module")
def prefix():
    value = cache_value("CMAKE_INSTALL_PREFIX").rstrip("/")
    if cache_value("AM_SYSTEM_ROOT").rstrip("/") != "":
        pytest.skip("built for another root than /")
    return value


@pytest.mark.parametrize("component", [None, "daemon", "tools"])
def test_install_puts_exactly_the_documented_tree(tmp_path, prefix, component):
    install(tmp_path, component)
    assert files_under(tmp_path, prefix) == expected(component)


def test_unit_starts_the_installed_daemon_and_passes_systemd_verify(tmp_path, prefix):
    root = tmp_path / "root"
    install(root, "daemon")
    unit_path = root / (prefix + "/lib/systemd/system/automation-module.service").lstrip("/")
    unit = unit_path.read_text()
    assert f"ExecStart={prefix}/bin/AutomationModule -f\n" in unit
    assert "Restart=on-failure\n" in unit
    assert "StandardOutput=journal\n" in unit and "StandardError=journal\n" in unit
    assert re.search(r"^After=.*kavenor-bus\.service", unit, re.M)
    # verify resolves the targets the unit is ordered against in the root.
    units = root / "usr/lib/systemd/system"
    for host_unit in Path("/usr/lib/systemd/system").iterdir():
        if host_unit.is_file() and not (units / host_unit.name).exists():
            shutil.copy2(host_unit, units)
    verify = subprocess.run(
        ["systemd-analyze", "verify", "--man=no", f"--root={root}", f"{prefix}/lib/systemd/system/automation-module.service"],
        capture_output=True, text=True)
    # verify exits 0 on some mistakes (an unknown value is only ignored): any output is a finding.
    assert verify.returncode == 0 and verify.stdout + verify.stderr == "", verify.stdout + verify.stderr


# readelf's machine names of the architectures we build for.
ELF_MACHINES = {"amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64", "armhf": "ARM"}


def elf_machine(program):
    header = subprocess.run(["readelf", "-h", program], check=True, capture_output=True, text=True).stdout
    return re.search(r"^\s*Machine:\s*(.+)$", header, re.M).group(1).strip()


def needed_libraries(program):
    dynamic = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)


def packages_of(library):
    """The installed Debian package that holds a shared library of this
    architecture, with the names it provides (shlibs may name one of those)."""
    multiarch = subprocess.run(["dpkg-architecture", "-a", deb_architecture(), "-qDEB_HOST_MULTIARCH"], check=True,
                               capture_output=True, text=True).stdout.strip()
    owners = subprocess.run(["dpkg", "-S", f"*/{multiarch}/{library}"], check=True, capture_output=True, text=True).stdout
    owner = owners.splitlines()[0].split(": ")[0]  # name:arch
    provides = subprocess.run(["dpkg-query", "-W", "-f=${Provides}", owner], check=True, capture_output=True,
                              text=True).stdout
    return {owner.split(":")[0]} | {re.split(r"[\s(]", item.strip())[0] for item in provides.split(",") if item.strip()}


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    out = tmp_path_factory.mktemp("packages")
    subprocess.run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                   check=True, capture_output=True)
    return {component: next(out.glob(f"{name}_*.deb")) for component, name in PACKAGES.items()}


def control(deb):
    fields = {}
    for line in subprocess.run(["dpkg-deb", "-f", str(deb)], check=True, capture_output=True, text=True).stdout.splitlines():
        if ":" in line and not line.startswith(" "):
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


@pytest.mark.parametrize("component", PACKAGES)
def test_package_holds_its_component_and_depends_on_its_libraries(tmp_path, prefix, packages, component):
    deb = packages[component]
    fields = control(deb)
    assert fields["Package"] == PACKAGES[component]
    assert fields["Architecture"] == deb_architecture()
    assert fields["Version"] == cache_value("CMAKE_PROJECT_VERSION")
    assert fields.get("Maintainer") and fields.get("Description")

    subprocess.run(["dpkg", "-x", str(deb), str(tmp_path)], check=True)
    assert files_under(tmp_path, prefix) == expected(component)

    depends = {re.split(r"[\s(]", item.strip())[0] for item in fields.get("Depends", "").split(",") if item.strip()}
    programs = [path for path, (mode, owner) in documented_tree().items() if owner == component and "/bin/" in path]
    for program in programs:
        assert elf_machine(tmp_path / program.lstrip("/")) == ELF_MACHINES[fields["Architecture"]], program
        sections = subprocess.run(["readelf", "-S", tmp_path / program.lstrip("/")], check=True, capture_output=True,
                                  text=True).stdout
        assert ".debug_info" not in sections, f"{program} is not stripped"
        for library in needed_libraries(tmp_path / program.lstrip("/")):
            assert packages_of(library) & depends, (program, library, fields.get("Depends"))


def test_configuration_survives_upgrades(packages, tmp_path):
    subprocess.run(["dpkg-deb", "-e", str(packages["daemon"]), str(tmp_path)], check=True)
    assert (tmp_path / "conffiles").read_text().split() == ["/Kavenor/automationConfig.json"]


@pytest.mark.parametrize("interfaces, status, printed", [
    ("", 0, ["restart_TL_networks.sh: TL_INTERFACES is empty, nothing restarted"]),
    ("tl0 tl1", 0, ["restart_TL_networks.sh: tl0 restarted", "restart_TL_networks.sh: tl1 restarted"]),
    ("tl0 missing0", 1, ["restart_TL_networks.sh: tl0 restarted"]),
])
def test_network_restart_script_takes_the_named_interfaces_down_and_up(interfaces, status, printed):
    # In a network namespace of its own, on a veth pair made there and left down.
    script = SOURCE / "packaging/restart_TL_networks.sh"
    run = subprocess.run(
        ["unshare", "-n", "sh", "-c",
         'ip link add tl0 type veth peer name tl1 && "$0"; s=$?; ip -o link show tl0; exit $s', str(script)],
        capture_output=True, text=True, timeout=30, env={**os.environ, "TL_INTERFACES": interfaces})
    lines = run.stdout.splitlines()
    assert run.returncode == status, run.stdout + run.stderr
    assert lines[:-1] == printed
    assert (",UP" in lines[-1]) == ("tl0" in interfaces.split()), lines[-1]
