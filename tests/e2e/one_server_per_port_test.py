#!/usr/bin/env python3
"""One server per port: a velsora-dev-service or a velsora-app-server started on a port that
another of them already holds must refuse to start with a line that says so, and the first one
goes on answering every connection alone.

usage: one_server_per_port_test.py <velsora-app-server> <velsora-dev-service> <page folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request


def start(argv, lines):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    got = [proc.stdout.readline().decode().strip() for _ in range(lines)]
    if not all(got):
        proc.kill()
        raise RuntimeError("%s did not start: %s" % (argv[0], proc.stderr.read().decode()))
    return proc, got


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def port_of(listening_line):
    return int(listening_line.rsplit(":", 1)[1].rstrip("/"))


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as res:
            return res.status
    except urllib.error.HTTPError as e:
        return e.code


def main():
    app_server, dev_service, web = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="vl-one-port-")
    problems = []
    held = []
    try:
        service, (service_line,) = start([dev_service, "--listen", "127.0.0.1:0"], 1)
        held.append(service)
        service_port = port_of(service_line)
        app, (app_line, _) = start([app_server, "--listen", "127.0.0.1:0", "--relay", "http://127.0.0.1:%d" % service_port,
                                    "--data", os.path.join(work, "a"), "--web", web], 2)
        held.append(app)
        app_port = port_of(app_line)

        # Each program on each taken port: the dev service's and the app server's.
        for name, argv in [
            ("dev service on the dev service's port", [dev_service, "--listen", "127.0.0.1:%d" % service_port]),
            ("dev service on the app server's port", [dev_service, "--listen", "127.0.0.1:%d" % app_port]),
            ("app server on the app server's port", [app_server, "--listen", "127.0.0.1:%d" % app_port,
                                                     "--relay", "http://127.0.0.1:%d" % service_port,
                                                     "--data", os.path.join(work, "b"), "--web", web]),
            ("app server on the dev service's port", [app_server, "--listen", "127.0.0.1:%d" % service_port,
                                                      "--relay", "http://127.0.0.1:%d" % service_port,
                                                      "--data", os.path.join(work, "c"), "--web", web]),
        ]:
            second = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            try:
                out, err = second.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                held.append(second)
                problems.append("%s: still running after 20 s (it started on a taken port)" % name)
                continue
            err = err.decode()
            if second.returncode == 0:
                problems.append("%s: exited 0" % name)
            if "already in use" not in err:
                problems.append("%s: no clear line on standard error: %r" % (name, err))
            if out:
                problems.append("%s: printed that it listens: %r" % (name, out.decode()))

        # The first ones answer every connection still (none went to a second server).
        for _ in range(20):
            if status_of("http://127.0.0.1:%d/kt/sth" % service_port) != 200:
                problems.append("the first dev service no longer answers alone")
                break
        for _ in range(20):
            if status_of("http://127.0.0.1:%d/" % app_port) != 200:
                problems.append("the first app server no longer answers alone")
                break
    finally:
        for proc in held:
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print("FAIL: " + p)
    print("one server per port: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
