"""End-to-end: the shipped files. The systemd unit passes systemd-analyze,
and the Debian package from cpack installs with dpkg inside a private mount
namespace whose /usr, /etc and /var are overlays, so the host stays
untouched; there the installed binary, manual page and unit work.

The package is made from the build directory of MESHKEEP_BIN (cpack installs
what that build produced, stripped).
"""

import os
import shutil
import subprocess
import tempfile

import pytest

MESHKEEP = os.environ.get("MESHKEEP_BIN", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def require(*tools, root=False):
    missing = [t for t in tools if shutil.which(t) is None]
    if root and os.geteuid() != 0:
        missing.append("root")
    if not MESHKEEP or not os.access(MESHKEEP, os.X_OK):
        missing.append("MESHKEEP_BIN (the meshkeep executable)")
    if missing:
        message = "prerequisites missing: " + ", ".join(missing)
        if os.environ.get("CI", "") not in ("", "false"):
            pytest.fail(message)
        pytest.skip(message)


def test_unit_file_verifies(tmp_path):
    require("systemd-analyze")
    with open(os.path.join(SOURCE, "packaging", "meshkeep.service")) as f:
        unit = f.read()
    assert "ExecStart=/usr/sbin/meshkeep daemon\n" in unit
    # The binary is not installed here: point the unit at the built one. The
    # manual page is checked with the installed package below.
    (tmp_path / "meshkeep.service").write_text(
        unit.replace("ExecStart=/usr/sbin/meshkeep", f"ExecStart={MESHKEEP}"))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(tmp_path / "meshkeep.service")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "meshkeep.service" not in r.stdout + r.stderr, r.stdout + r.stderr


INSTALL_SCRIPT = r"""
set -e
# The upper layers live on a tmpfs that only this private namespace sees.
mount -t tmpfs meshkeep-pkg "$WORK"
for d in usr etc var; do
  mkdir -p "$WORK/$d/upper" "$WORK/$d/work"
  mount -t overlay "meshkeep-$d" -o "lowerdir=/$d,upperdir=$WORK/$d/upper,workdir=$WORK/$d/work" "/$d"
done
dpkg -i "$DEB" >/dev/null
echo "== version"
/usr/sbin/meshkeep version
echo "== man"
MANWIDTH=80 man -P cat meshkeep 2>&1 | head -n 5
echo "== verify"
systemd-analyze verify /lib/systemd/system/meshkeep.service 2>&1
echo "== depends"
dpkg-query -W -f='${Depends}\n' meshkeep
echo "== files"
dpkg -L meshkeep
"""


def test_package_installs_in_a_private_root():
    require("cpack", "dpkg", "dpkg-deb", "unshare", "man", "systemd-analyze", root=True)
    build_dir = os.path.dirname(os.path.abspath(MESHKEEP))
    work = tempfile.mkdtemp(prefix="meshkeep-pkg-")
    try:
        out = os.path.join(work, "out")
        r = subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build_dir, "CPackConfig.cmake")],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
        (deb,) = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]
        assert os.path.basename(deb).startswith("meshkeep_")

        # What dpkg would see, before anything is installed.
        info = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], capture_output=True, text=True,
                              check=True).stdout
        assert "Package: meshkeep" in info
        for dep in ("wireguard-tools", "iproute2", "iptables", "libc6", "libcurl"):
            assert dep in info, info

        os.mkdir(os.path.join(work, "root"))
        env = dict(os.environ, WORK=os.path.join(work, "root"), DEB=deb)
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", INSTALL_SCRIPT],
                           capture_output=True, text=True, timeout=300, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        sections = dict(part.split("\n", 1) for part in r.stdout.split("== ")[1:])
        assert sections["version"].startswith("meshkeep "), r.stdout
        assert "MESHKEEP(8)" in sections["man"], r.stdout
        assert sections["verify"].strip() == "", r.stdout
        files = sections["files"].split()
        for path in ("/usr/sbin/meshkeep", "/usr/lib/systemd/system/meshkeep.service",
                     "/usr/share/man/man8/meshkeep.8.gz", "/usr/share/bash-completion/completions/meshkeep"):
            assert path in files, sections["files"]
        # The host never saw the package.
        assert not os.path.exists("/usr/sbin/meshkeep")
        assert subprocess.run(["dpkg-query", "-W", "meshkeep"], capture_output=True).returncode != 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


# The package's life on a host without systemd (as in CI): install, a
# running daemon, an upgrade by installing the same package again, remove
# (the maintainer scripts stop the daemon that holds the host lock) and purge
# (the links of an enabled unit go). Runs in a private mount and network
# namespace: overlays on /usr, /etc and /var, a tmpfs on /run (so no
# /run/systemd/system either), and its own loopback and WireGuard interface.
LIFECYCLE_SCRIPT = r"""
set -e
mount -t tmpfs meshkeep-pkg "$WORK"
for d in usr etc var; do
  mkdir -p "$WORK/$d/upper" "$WORK/$d/work"
  mount -t overlay "meshkeep-$d" -o "lowerdir=/$d,upperdir=$WORK/$d/upper,workdir=$WORK/$d/work" "/$d"
done
mount -t tmpfs meshkeep-run /run
ip link set lo up
wg_pid= daemon_pid=
trap 'kill $daemon_pid $wg_pid 2>/dev/null || true' EXIT

dpkg -i "$DEB" >/dev/null
echo "== doc"
ls /usr/share/doc/meshkeep
/usr/sbin/meshkeep init --network-name pkg --network-cidr 10.77.0.0/24 >/dev/null
wireguard-go -f meshkeep0 >/dev/null 2>&1 &
wg_pid=$!
/usr/sbin/meshkeep daemon >"$WORK/daemon.log" 2>&1 &
daemon_pid=$!
up() { curl -fsS --max-time 1 http://127.0.0.1:51821/api/v1/health >/dev/null 2>&1; }
i=0; until up; do i=$((i + 1)); [ $i -lt 300 ] || { cat "$WORK/daemon.log"; exit 1; }; sleep 0.1; done

echo "== upgrade"
dpkg -i "$DEB" >/dev/null
kill -0 $daemon_pid && echo "daemon running"
up && echo "daemon answers"

# What `systemctl enable meshkeep` leaves behind.
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s /lib/systemd/system/meshkeep.service /etc/systemd/system/multi-user.target.wants/meshkeep.service

echo "== remove"
dpkg -r meshkeep 2>&1 >/dev/null | sed "s/(pid $daemon_pid)/(pid PID)/"
if kill -0 $daemon_pid 2>/dev/null; then echo "daemon still running"; fi
wait $daemon_pid || true
[ -e /usr/sbin/meshkeep ] || echo "binary gone"
[ -e /etc/meshkeep/node.json ] && echo "node files kept"

echo "== purge"
dpkg --purge meshkeep >/dev/null
[ -L /etc/systemd/system/multi-user.target.wants/meshkeep.service ] || echo "enable link gone"
[ -e /etc/systemd/system/meshkeep.service ] || echo "no mask left"
[ -e /etc/meshkeep/node.json ] && echo "node files kept"
"""


def build_deb(work):
    build_dir = os.path.dirname(os.path.abspath(MESHKEEP))
    out = os.path.join(work, "out")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build_dir, "CPackConfig.cmake")],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]
    return deb


def test_package_lifecycle_without_systemd():
    require("cpack", "dpkg", "unshare", "wireguard-go", "curl", "flock", root=True)
    work = tempfile.mkdtemp(prefix="meshkeep-pkg-")
    try:
        deb = build_deb(work)
        os.mkdir(os.path.join(work, "root"))
        env = dict(os.environ, WORK=os.path.join(work, "root"), DEB=deb)
        r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", LIFECYCLE_SCRIPT],
                           capture_output=True, text=True, timeout=300, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        sections = dict(part.split("\n", 1) for part in r.stdout.split("== ")[1:])
        assert sections["doc"].split() == ["changelog.Debian.gz", "copyright"], r.stdout
        assert sections["upgrade"] == "daemon running\ndaemon answers\n", r.stdout
        assert sections["remove"] == ("meshkeep: stopped the daemon (pid PID)\nbinary gone\nnode files kept\n"), r.stdout
        assert sections["purge"] == "enable link gone\nno mask left\nnode files kept\n", r.stdout
        assert not os.path.exists("/usr/sbin/meshkeep")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_lintian_finds_no_errors():
    require("cpack", "lintian")
    work = tempfile.mkdtemp(prefix="meshkeep-lintian-")
    try:
        deb = build_deb(work)
        r = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True, text=True, timeout=600)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        assert errors == [], r.stdout + r.stderr
    finally:
        shutil.rmtree(work, ignore_errors=True)
