"""Outputs that must not destroy files: an output that names an input or another output, a write interrupted by a
termination signal, a target the user may not write or replace, names that cannot be written, and one output
failing late beside others; and outputs that go to a stream (a FIFO, a device, a pipe or socket behind a
descriptor) where they are written in place."""
import contextlib
import os
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading

import pytest

from conftest import check_surface

# The message of each output whose file cannot be created.
CANNOT_CREATE = {"--out": "Could not create ply file for writing: ", "--grid": "Failed to open grid file for writing: ",
                 "--tree": "Failed to open file for writing: "}
OUTPUT_NAMES = {"--out": "m.ply", "--grid": "g.grid", "--tree": "t.tree"}


def contents(folder):
    """Every file of the folder, hidden ones included, with its bytes."""
    return {p.name: (p.read_bytes() if p.is_file() else None) for p in folder.iterdir()}


def hidden(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def last_line(err):
    return err.rstrip("\n").splitlines()[-1].strip()


def reconstruction_reported(out):
    """Whether the verbose output went beyond the banner and the option echo, that is whether work began."""
    return any(line and not line.startswith(("*", "\t--")) for line in out.splitlines())


def write_inputs(tmp_path, sample_file):
    sample_file("s.ply", "sphere", count=2000)
    (tmp_path / "e.ply").write_bytes(b"envelope")
    (tmp_path / "x.txt").write_text(" ".join(["1", "0", "0", "0"] * 3 + ["0", "0", "0", "1"]))
    (tmp_path / "sub").mkdir()
    os.symlink("s.ply", tmp_path / "link.ply")
    os.link(tmp_path / "s.ply", tmp_path / "hard.ply")
    os.symlink("sub/new.bin", tmp_path / "dangling")
    os.mkfifo(tmp_path / "p.ply")


@contextlib.contextmanager
def draining(fifo):
    """Reads and drops whatever is written into the FIFO, so that a writer never waits for a reader."""
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            if select.select([fd], [], [], 0.05)[0] and not os.read(fd, 1 << 16):
                stop.wait(0.05)

    thread = threading.Thread(target=drain)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
        os.close(fd)


IS_INPUT = "Output would overwrite an input: "
TWO_OUTPUTS = "Two outputs name one file: "
# (name, arguments after "--in s.ply", last line of the error stream)
SAME_FILE = [
    ("mesh over the input", ["--out", "s.ply"], IS_INPUT + "--out s.ply is the file of --in s.ply"),
    ("mesh name that gains the extension", ["--out", "s"], IS_INPUT + "--out s.ply is the file of --in s.ply"),
    ("grid over the input", ["--grid", "s.ply"], IS_INPUT + "--grid s.ply is the file of --in s.ply"),
    ("tree over the input by another path", ["--tree", "sub/../s.ply"],
     IS_INPUT + "--tree sub/../s.ply is the file of --in s.ply"),
    ("mesh over a link to the input", ["--out", "link.ply"], IS_INPUT + "--out link.ply is the file of --in s.ply"),
    ("grid over a hard link of the input", ["--grid", "hard.ply"],
     IS_INPUT + "--grid hard.ply is the file of --in s.ply"),
    ("tree over the envelope", ["--envelope", "e.ply", "--tree", "e.ply"],
     IS_INPUT + "--tree e.ply is the file of --envelope e.ply"),
    ("grid over the transform", ["--xForm", "x.txt", "--grid", "./x.txt"],
     IS_INPUT + "--grid ./x.txt is the file of --xForm x.txt"),
    ("mesh and grid", ["--out", "g.ply", "--grid", "g.ply"], TWO_OUTPUTS + "--grid g.ply and --out g.ply"),
    ("tree and grid by two paths", ["--tree", "t.bin", "--grid", "sub/../t.bin"],
     TWO_OUTPUTS + "--tree t.bin and --grid sub/../t.bin"),
    ("tree through a link to nothing and grid at its target", ["--tree", "dangling", "--grid", "sub/new.bin"],
     TWO_OUTPUTS + "--tree dangling and --grid sub/new.bin"),
    # The PLY reader opens the envelope with ".ply" appended.
    ("mesh over an envelope named without its extension", ["--envelope", "e", "--out", "e"],
     IS_INPUT + "--out e.ply is the file of --envelope e"),
    ("grid over an envelope named without its extension", ["--envelope", "e", "--grid", "e.ply"],
     IS_INPUT + "--grid e.ply is the file of --envelope e"),
    ("mesh and grid into one FIFO", ["--out", "p.ply", "--grid", "p.ply"], TWO_OUTPUTS + "--grid p.ply and --out p.ply"),
    ("tree and grid into one device", ["--tree", "/dev/zero", "--grid", "/dev/zero"],
     TWO_OUTPUTS + "--tree /dev/zero and --grid /dev/zero"),
]


@pytest.mark.parametrize("name,arguments,message", SAME_FILE, ids=[c[0] for c in SAME_FILE])
def test_an_output_that_is_an_input_or_another_output_is_refused_before_any_work(run, sample_file, tmp_path, name,
                                                                                 arguments, message):
    write_inputs(tmp_path, sample_file)
    before = contents(tmp_path)
    with draining(tmp_path / "p.ply"):
        r = run("--in", "s.ply", *arguments, "--depth", "4", "--verbose")
    assert r.code == 1, r.err
    assert last_line(r.err) == message, r.err
    assert not reconstruction_reported(r.out), r.out
    assert contents(tmp_path) == before


def run_with_a_pipe_reader(run, tmp_path, read, *arguments):
    """The program writing to the FIFO pipe.ply, which read(file) reads from another thread."""
    os.mkfifo(tmp_path / "pipe.ply")

    def reader_body():
        with open(tmp_path / "pipe.ply", "rb") as f:
            read(f)

    reader = threading.Thread(target=reader_body)
    reader.start()
    try:
        return run(*arguments)
    finally:
        if reader.is_alive():
            # Lets a reader that nothing was written to see the end of the pipe.
            with open(tmp_path / "pipe.ply", "wb"):
                pass
        reader.join()


OUTPUT_EXTENSIONS = {"--out": ".ply", "--grid": ".grid", "--tree": ".tree"}
# (name, arguments after "--in s.ply", what the program's standard output is: None, "pipe", "socket" or a file
# name). An argument "fifo:<name>" names a FIFO made beforehand, "pipe" a pipe the program gets as /dev/fd/N;
# every stream must receive the bytes that a file of the output receives.
STREAMS = [
    ("mesh into a FIFO, grid and tree both into /dev/null",
     ["--out", "fifo:pipe.ply", "--grid", "/dev/null", "--tree", "/dev/null"], None),
    ("mesh into a FIFO named without the extension", ["--out", "fifo:p"], None),
    ("mesh into /dev/null", ["--out", "/dev/null"], None),
    ("tree into a pipe behind /dev/stdout", ["--tree", "/dev/stdout"], "pipe"),
    ("grid into a pipe behind /dev/fd", ["--grid", "pipe"], None),
    ("mesh into a socket behind /dev/stdout", ["--out", "/dev/stdout"], "socket"),
    ("mesh into the file behind /dev/stdout", ["--out", "/dev/stdout"], "so.ply"),
]


def read_to_end(fd, received, key):
    """Reads the descriptor to its end into received[key], then closes it."""
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(fd)
    received[key] = b"".join(chunks)


@pytest.mark.parametrize("name,arguments,stdout", STREAMS, ids=[c[0] for c in STREAMS])
def test_streams_are_written_in_place_under_their_own_names(velmora, run, sample_file, tmp_path, name, arguments,
                                                            stdout):
    sample_file("s.ply", "sphere", count=2000)
    pairs = list(zip(arguments[::2], arguments[1::2]))
    # The outputs as files, from a run of this build.
    assert run("--in", "s.ply", *[a for o, _ in pairs for a in (o, "ref" + OUTPUT_EXTENSIONS[o])], "--depth", "4").code == 0
    expected = {}
    for option, _ in pairs:
        expected[option] = (tmp_path / ("ref" + OUTPUT_EXTENSIONS[option])).read_bytes()
        (tmp_path / ("ref" + OUTPUT_EXTENSIONS[option])).unlink()
    new_devices = [p for p in ("/dev/null.ply", "/dev/stdout.ply") if not os.path.exists(p)]

    received, readers, fifos, passed = {}, [], [], []
    program_stdout = subprocess.DEVNULL
    if stdout not in (None, "pipe", "socket"):
        program_stdout = open(tmp_path / stdout, "wb")

    def reader(option, fd):
        readers.append(threading.Thread(target=read_to_end, args=(fd, received, option)))

    command = [velmora, "--in", "s.ply"]
    for option, target in pairs:
        if target.startswith("fifo:"):
            target = target[len("fifo:"):]
            fifos.append(tmp_path / target)
            os.mkfifo(fifos[-1])
            readers.append(threading.Thread(
                target=lambda f=fifos[-1], o=option: received.__setitem__(o, f.read_bytes())))
        elif target == "pipe":
            read_end, write_end = os.pipe()
            passed.append(write_end)
            reader(option, read_end)
            target = "/dev/fd/%d" % write_end
        elif target == "/dev/stdout" and stdout in ("pipe", "socket"):
            outside, program_stdout = os.pipe() if stdout == "pipe" else [s.detach() for s in socket.socketpair()]
            passed.append(program_stdout)
            reader(option, outside)
        command += [option, target]
    for thread in readers:
        thread.start()
    try:
        process = subprocess.Popen(command + ["--depth", "4", "--parallel", "2"], cwd=tmp_path, stdout=program_stdout,
                                   stderr=subprocess.PIPE, pass_fds=passed)
        for fd in passed:
            os.close(fd)
        if hasattr(program_stdout, "close"):
            program_stdout.close()
        err = process.communicate(timeout=900)[1].decode()
    finally:
        for fifo in fifos:
            # Lets a reader that nothing was written to see the end of the FIFO.
            with contextlib.suppress(OSError):
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        for thread in readers:
            thread.join()
        created = [p for p in new_devices if os.path.exists(p)]
        for path in created:
            os.unlink(path)
    assert created == [], "the output went to a new file"
    assert process.returncode == 0, err
    files = ["s.ply"] + [f.name for f in fifos]
    for option, target in pairs:
        if target == "/dev/null":
            continue
        if stdout not in (None, "pipe", "socket"):
            files.append(stdout)
            assert (tmp_path / stdout).read_bytes() == expected[option]
            check_surface(str(tmp_path / stdout), "sphere", 0.1)
        else:
            assert received.get(option) == expected[option], option
    assert sorted(os.listdir(tmp_path)) == sorted(files)


def test_a_pipe_whose_reader_leaves_fails_that_output_only(run, sample_file, tmp_path):
    sample_file("s.ply", "sphere", count=2000)
    # The reader leaves after the first bytes.
    r = run_with_a_pipe_reader(run, tmp_path, lambda f: f.read(16), "--in", "s.ply", "--out", "pipe.ply", "--grid",
                               "g.grid", "--tree", "t.tree", "--depth", "6")
    assert r.code == 1, r.err
    assert "Failed to write pipe.ply: Broken pipe" in r.err, r.err
    assert (tmp_path / "g.grid").stat().st_size > 0 and (tmp_path / "t.tree").stat().st_size > 0
    assert hidden(tmp_path) == []


def stopped(pid):
    """Whether every thread of the process has stopped (or ended)."""
    try:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        return all(state in ("T", "t", "Z", "X") for state in states)
    except FileNotFoundError:
        return False


def stop_with_a_temporary(process, folder):
    """Stops the process at a moment when one of its temporaries is in the folder; the temporaries seen, or [] when
    the process ended first."""
    while process.poll() is None:
        if hidden(folder):
            # Stopped, the process cannot rename it away: a signal then surely meets a temporary.
            process.send_signal(signal.SIGSTOP)
            while process.poll() is None and not stopped(process.pid):
                pass
            caught = hidden(folder)
            if caught:
                return caught
            process.send_signal(signal.SIGCONT)
    return []


def start_writing(velmora, folder, sig=None, blocked=False):
    """A run writing large outputs, so that a temporary is there long enough to be seen; without core files, and
    with sig at its default action (a background job of a shell starts with SIGINT and SIGQUIT ignored) or blocked
    from its start."""
    def prepare():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if sig is not None:
            signal.signal(sig, signal.SIG_DFL)
            if blocked:
                signal.pthread_sigmask(signal.SIG_BLOCK, [sig])

    return subprocess.Popen([velmora, "--in", "s.ply", "--tree", "t.tree", "--grid", "g.grid", "--out", "m.ply",
                             "--depth", "8", "--parallel", "2"], cwd=folder, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=prepare)


# (signal, whether the run is started with it blocked): every signal from outside whose default action ends the
# process ends it by that signal once the temporaries are removed; one the parent blocked stays blocked.
SIGNALS = [(s, False) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGXCPU,
                                signal.SIGXFSZ, signal.SIGPIPE, signal.SIGUSR1, signal.SIGALRM)] + \
          [(signal.SIGTERM, True)]


@pytest.mark.parametrize("sig,blocked", SIGNALS, ids=[s.name + (" blocked" if b else "") for s, b in SIGNALS])
def test_a_signal_while_writing_removes_the_temporary(velmora, sample_file, tmp_path, sig, blocked):
    sample_file("s.ply", "sphere", count=3000)
    before = sorted(os.listdir(tmp_path))
    process = start_writing(velmora, tmp_path, sig, blocked)
    try:
        caught = stop_with_a_temporary(process, tmp_path)
        if caught:
            process.send_signal(sig)
            process.send_signal(signal.SIGCONT)
        err = process.communicate(timeout=900)[1].decode()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    if not caught:
        pytest.skip("every output was written before its temporary could be seen")
    assert hidden(tmp_path) == []
    if blocked:
        assert process.returncode == 0, err
        assert sorted(os.listdir(tmp_path)) == sorted(before + ["t.tree", "g.grid", "m.ply"])
        check_surface(str(tmp_path / "m.ply"), "sphere", 0.1)
        return
    assert process.returncode == -sig, err
    assert set(before) <= set(os.listdir(tmp_path)) <= set(before) | {"t.tree", "g.grid", "m.ply"}


def test_a_temporary_of_a_run_that_was_killed_is_removed_by_the_next_run(velmora, run, sample_file, tmp_path):
    sample_file("s.ply", "sphere", count=3000)
    process = start_writing(velmora, tmp_path)
    try:
        left = stop_with_a_temporary(process, tmp_path)
        process.kill()
        process.wait()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    if not left:
        pytest.skip("every output was written before its temporary could be seen")
    assert hidden(tmp_path) == left
    # Another process's temporary of the same target, still running, stays.
    alive = ".t.tree.Velmora-%s-%d.AAAAAA" % (socket.gethostname().split(".")[0][:32], os.getpid())
    (tmp_path / alive).write_bytes(b"being written")

    r = run("--in", "s.ply", "--tree", "t.tree", "--grid", "g.grid", "--out", "m.ply", "--depth", "4")
    assert r.code == 0, r.err
    for name in left:
        assert "Removed ./%s, the temporary file of an ended run (process %d)" % (name, process.pid) in r.err, r.err
    assert hidden(tmp_path) == [alive]


def run_watched(velmora, tmp_path, arguments, **settings):
    """The program with its file calls watched (and, with swap, its reopened temporaries replaced by a link to that
    file); the result and the calls logged."""
    library = os.environ.get("VELMORA_FILE_CALLS")
    if not library or not os.path.exists(library):
        pytest.skip("VELMORA_FILE_CALLS must name the library that watches file calls")
    log = tmp_path.parent / (tmp_path.name + ".calls")
    environment = dict(os.environ, LD_PRELOAD=library, FILE_CALLS_LOG=str(log),
                       FILE_CALLS_SWAP=str(settings.get("swap", "")), ASAN_OPTIONS="verify_asan_link_order=0")
    r = subprocess.run([velmora] + arguments + ["--parallel", "2"], cwd=tmp_path, capture_output=True, text=True,
                       env=environment, timeout=900)
    calls = log.read_text().splitlines() if log.exists() else []
    return r, calls


def test_a_temporary_is_never_opened_again_by_name(velmora, sample_file, tmp_path):
    sample_file("s.ply", "sphere", count=2000)
    precious = tmp_path.parent / (tmp_path.name + ".precious")
    precious.write_bytes(b"precious data")
    r, calls = run_watched(velmora, tmp_path, ["--in", "s.ply", "--out", "m.ply", "--grid", "g.grid", "--tree",
                                               "t.tree", "--depth", "5"], swap=precious)
    assert [c for c in calls if c.startswith("swapped ")] == []
    assert r.returncode == 0, r.stderr
    assert precious.read_bytes() == b"precious data"
    check_surface(str(tmp_path / "m.ply"), "sphere", 0.1)
    assert not any(os.path.islink(tmp_path / n) for n in os.listdir(tmp_path))


def test_every_output_reaches_the_disk_before_its_rename_and_its_folder_after(velmora, sample_file, tmp_path):
    sample_file("s.ply", "sphere", count=2000)
    r, calls = run_watched(velmora, tmp_path, ["--in", "s.ply", "--out", "m.ply", "--grid", "g.grid", "--tree",
                                               "t.tree", "--depth", "5"])
    assert r.returncode == 0, r.stderr
    folder = os.path.realpath(tmp_path)
    for name in OUTPUT_NAMES.values():
        renames = [k for k, c in enumerate(calls) if c.startswith("rename ") and c.endswith(" " + name)]
        assert len(renames) == 1, calls
        temporary = os.path.basename(calls[renames[0]].split(" ")[1])
        synced = [k for k, c in enumerate(calls) if c == "fsync " + os.path.join(folder, temporary)]
        assert synced and synced[0] < renames[0], calls
        assert "fsync " + folder in calls[renames[0] + 1:], calls


def acl_with_user(uid):
    """An access control list in the system's form: the owner rw, the user uid r, the group r, mask r, others none."""
    entries = [(0x01, 6, 0xffffffff), (0x02, 4, uid), (0x04, 4, 0xffffffff), (0x10, 4, 0xffffffff),
               (0x20, 0, 0xffffffff)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


# (name, what the earlier file has): kept by the output that replaces it, as a plain write keeps it.
KEPT = [("extended attribute", "xattr"), ("access control list", "acl"), ("second link", "link")]


@pytest.mark.parametrize("option", list(OUTPUT_NAMES))
@pytest.mark.parametrize("name,kept", KEPT, ids=[k[0] for k in KEPT])
def test_an_earlier_file_keeps_its_attributes_and_links(run, sample_file, tmp_path, option, name, kept):
    sample_file("s.ply", "sphere", count=2000)
    target = tmp_path / OUTPUT_NAMES[option]
    target.write_bytes(b"earlier output")
    os.chmod(target, 0o640)
    attribute, value = {"xattr": ("user.origin", b"scan 7"), "acl": ("system.posix_acl_access", acl_with_user(NOBODY)),
                        "link": (None, None)}[kept]
    if attribute:
        try:
            os.setxattr(target, attribute, value)
        except OSError as e:
            pytest.skip("the file system keeps no %s: %s" % (name, e))
    else:
        os.link(target, tmp_path / "other")
    r = run("--in", "s.ply", option, OUTPUT_NAMES[option], "--depth", "4")
    assert r.code == 0, r.err
    assert "does not keep" not in r.err, r.err
    assert target.read_bytes() != b"earlier output"
    if attribute:
        assert os.getxattr(target, attribute) == value
    else:
        assert (tmp_path / "other").read_bytes() == target.read_bytes()
    assert target.stat().st_mode & 0o777 == 0o640
    assert hidden(tmp_path) == []


@pytest.fixture
def shared_folder():
    """A folder that another user can write to: the runs of the superuser's tests go there as that user."""
    folder = tempfile.mkdtemp(prefix="velmora_shared_")
    os.chmod(folder, 0o777)
    yield folder
    shutil.rmtree(folder)


@pytest.fixture
def shared_program(velmora):
    """A copy of the program that another user can run: the build folder may be closed to others (a checkout in a
    private folder)."""
    folder = tempfile.mkdtemp(prefix="velmora_program_")
    os.chmod(folder, 0o755)
    program = os.path.join(folder, "Velmora")
    shutil.copy(velmora, program)
    os.chmod(program, 0o755)
    yield program
    shutil.rmtree(folder)


NOBODY = 65534
IN_PLACE = "%s cannot be replaced (%s): it is written in place, and a failed write leaves it incomplete"
# (name, owner of the existing target, its mode, the folder's mode, whether another file is mounted over it, and
# the outcome: "replaced", "in place: <reason>", or the reason of the refusal before any work)
TARGETS = [
    ("read-only file of the user", "user", 0o444, 0o777, False, "Permission denied"),
    ("writable file of another user", "other", 0o644, 0o777, False, "Permission denied"),
    ("writable file of the user", "user", 0o644, 0o777, False, "replaced"),
    ("the user's file in a folder closed to the user", "user", 0o644, 0o555, False, "in place: Permission denied"),
    ("another user's 0666 file in a folder closed to the user", "other", 0o666, 0o755, False,
     "in place: Permission denied"),
    ("another user's 0666 file in a sticky folder", "other", 0o666, 0o1777, False, "Operation not permitted"),
    ("a file with another mounted over it", "user", 0o644, 0o777, True, "in place: Device or resource busy"),
]


def mount_namespaces():
    return shutil.which("unshare") and subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("option", list(OUTPUT_NAMES))
@pytest.mark.parametrize("name,owner,mode,folder_mode,mounted,outcome", TARGETS, ids=[t[0] for t in TARGETS])
def test_a_target_the_user_may_not_write_or_replace_is_refused_or_written_in_place(
        shared_program, sample_file, shared_folder, option, name, owner, mode, folder_mode, mounted, outcome):
    superuser = os.geteuid() == 0
    if owner == "other" and not superuser:
        pytest.skip("only the superuser can make a file of another user")
    if mounted and not (superuser and mount_namespaces()):
        pytest.skip("no mount namespace for this user")
    # The superuser runs the program as nobody (the other user is then the superuser), except under a mount,
    # which only the superuser may make.
    as_nobody = superuser and not mounted
    user = NOBODY if as_nobody else os.geteuid()

    def as_user():
        if as_nobody:
            os.setgid(NOBODY)
            os.setuid(NOBODY)

    folder = shared_folder
    shutil.copy(sample_file("s.ply", "sphere", count=2000), folder)
    os.chmod(os.path.join(folder, "s.ply"), 0o644)
    target = os.path.join(folder, OUTPUT_NAMES[option])
    over = os.path.join(folder, "over")
    for path, text in ((target, b"earlier output"), (over, b"mounted")):
        with open(path, "wb") as f:
            f.write(text)
    if owner == "user" and superuser:
        os.chown(target, user, user)
    os.chmod(target, mode)
    command = [shared_program, "--in", "s.ply", option, OUTPUT_NAMES[option], "--depth", "4", "--verbose",
               "--parallel", "2"]
    if mounted:
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", over,
                   target] + command
    # Held open through the run: a file replaced by a rename is no longer linked.
    with open(target, "rb") as earlier:
        os.chmod(folder, folder_mode)
        try:
            r = subprocess.run(command, cwd=folder, capture_output=True, text=True, preexec_fn=as_user,
                               timeout=900)
        finally:
            os.chmod(folder, 0o777)
        replaced = os.fstat(earlier.fileno()).st_nlink == 0
    files = sorted(["s.ply", "over", OUTPUT_NAMES[option]])
    if outcome == "replaced" or outcome.startswith("in place"):
        assert r.returncode == 0, r.stderr
        assert replaced == (outcome == "replaced")
        # Under a mount the output went to the mounted file.
        assert open(over if mounted else target, "rb").read() not in (b"earlier output", b"mounted")
        if outcome.startswith("in place"):
            assert IN_PLACE % (OUTPUT_NAMES[option], outcome[len("in place: "):]) in r.stderr, r.stderr
            assert os.stat(target).st_mode & 0o777 == mode
        assert sorted(os.listdir(folder)) == files
        return
    assert r.returncode == 1, r.stderr
    assert "Cannot write %s: %s" % (OUTPUT_NAMES[option], outcome) in r.stderr, r.stderr
    assert last_line(r.stderr) == CANNOT_CREATE[option] + OUTPUT_NAMES[option], r.stderr
    assert not reconstruction_reported(r.stdout), r.stdout
    assert open(target, "rb").read() == b"earlier output"
    assert os.stat(target).st_mode & 0o777 == mode
    assert sorted(os.listdir(folder)) == files


@pytest.mark.parametrize("option", list(OUTPUT_NAMES))
def test_the_superuser_writing_over_another_users_file_leaves_it_that_users(run, sample_file, tmp_path, option):
    if os.geteuid() != 0:
        pytest.skip("only the superuser can make a file of another user")
    sample_file("s.ply", "sphere", count=2000)
    target = tmp_path / OUTPUT_NAMES[option]
    target.write_bytes(b"earlier output")
    os.chown(target, NOBODY, NOBODY)
    os.chmod(target, 0o640)
    r = run("--in", "s.ply", option, OUTPUT_NAMES[option], "--depth", "4")
    assert r.code == 0, r.err
    assert target.read_bytes() != b"earlier output"
    status = target.stat()
    assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (NOBODY, NOBODY, 0o640)
    assert hidden(tmp_path) == []


BESIDE_MISSING = "Cannot create a file beside nodir/x.ply: No such file or directory"
BESIDE_FOLDER = "Cannot create a file beside dir: Is a directory"
EMPTY_NAME = "Cannot create a file of an empty name: No such file or directory"
BESIDE_LONG = "Cannot create a file beside %s: File name too long"
# (name, arguments after "--in s.ply", warnings and reports expected, last line of the error stream)
BAD_NAMES = [
    ("mesh in a missing folder", ["--out", "nodir/x.ply"], [BESIDE_MISSING], CANNOT_CREATE["--out"] + "nodir/x.ply"),
    ("grid names a folder", ["--grid", "dir"], [BESIDE_FOLDER], CANNOT_CREATE["--grid"] + "dir"),
    ("grid without a name", ["--grid", ""], [EMPTY_NAME], CANNOT_CREATE["--grid"]),
    ("tree names a folder", ["--tree", "dir"], [BESIDE_FOLDER], CANNOT_CREATE["--tree"] + "dir"),
    ("tree without a name", ["--tree", ""], [EMPTY_NAME], CANNOT_CREATE["--tree"]),
    ("good mesh beside a bad grid", ["--out", "ok.ply", "--grid", "dir"], [BESIDE_FOLDER],
     CANNOT_CREATE["--grid"] + "dir"),
    # Names that fail only at the rename, after all the work, unless checked as they will be created.
    ("tree name longer than a folder holds", ["--tree", "t" * 256], [BESIDE_LONG % ("t" * 256)],
     CANNOT_CREATE["--tree"] + "t" * 256),
    ("mesh name too long once it gains the extension", ["--out", "m" * 252], [BESIDE_LONG % ("m" * 252 + ".ply")],
     CANNOT_CREATE["--out"] + "m" * 252 + ".ply"),
    ("every bad output is reported", ["--tree", "", "--grid", "dir", "--out", "nodir/x"],
     [EMPTY_NAME, CANNOT_CREATE["--tree"], BESIDE_FOLDER, CANNOT_CREATE["--grid"] + "dir", BESIDE_MISSING],
     CANNOT_CREATE["--out"] + "nodir/x.ply"),
]


@pytest.mark.parametrize("name,arguments,reports,message", BAD_NAMES, ids=[c[0] for c in BAD_NAMES])
def test_an_output_name_that_cannot_be_written_is_refused_before_any_work(run, sample_file, tmp_path, name,
                                                                          arguments, reports, message):
    sample_file("s.ply", "sphere", count=2000)
    (tmp_path / "dir").mkdir()
    before = contents(tmp_path)
    r = run("--in", "s.ply", *arguments, "--depth", "4", "--verbose")
    assert r.code == 1, r.err
    assert last_line(r.err) == message.rstrip(), r.err
    for report in reports:
        assert report in r.err, r.err
    assert not reconstruction_reported(r.out), r.out
    assert contents(tmp_path) == before


@pytest.mark.parametrize("option", list(OUTPUT_NAMES))
def test_an_output_through_a_link_to_nothing_creates_the_file_and_keeps_the_link(run, sample_file, tmp_path, option):
    sample_file("s.ply", "sphere", count=2000)
    name = OUTPUT_NAMES[option]
    (tmp_path / "sub").mkdir()
    os.symlink("sub/" + name, tmp_path / ("link-" + name))
    os.symlink("missing/" + name, tmp_path / ("lost-" + name))

    r = run("--in", "s.ply", option, "link-" + name, "--depth", "5")
    assert r.code == 0, r.err
    assert os.readlink(tmp_path / ("link-" + name)) == "sub/" + name
    assert os.listdir(tmp_path / "sub") == [name]
    if option == "--out":
        check_surface(str(tmp_path / "sub" / name), "sphere", 0.1)
    else:
        assert (tmp_path / "sub" / name).stat().st_size > 0

    # A link into a missing folder cannot be followed: it is refused and kept.
    before = contents(tmp_path)
    r = run("--in", "s.ply", option, "lost-" + name, "--depth", "5")
    assert r.code == 1, r.err
    assert "Cannot create a file beside lost-%s: No such file or directory" % name in r.err, r.err
    assert last_line(r.err) == CANNOT_CREATE[option] + "lost-" + name, r.err
    assert os.readlink(tmp_path / ("lost-" + name)) == "missing/" + name
    assert contents(tmp_path) == before


# (name, options beyond the outputs, whether the run is refused before any work)
TEMPORARY_FOLDERS = [
    ("mesh buffers in a folder that does not exist", [], True),
    ("mesh kept in memory", ["--inCore"], False),
]


@pytest.mark.parametrize("name,options,refused", TEMPORARY_FOLDERS, ids=[c[0] for c in TEMPORARY_FOLDERS])
def test_the_mesh_buffers_go_to_the_folder_of_tmpdir(velmora, sample_file, tmp_path, name, options, refused):
    sample_file("s.ply", "sphere", count=2000)
    missing = str(tmp_path / "missing")
    r = subprocess.run([velmora, "--in", "s.ply", "--out", "m.ply", "--tree", "t.tree", "--depth", "4", "--verbose",
                        "--parallel", "2"] + options, cwd=tmp_path, capture_output=True, text=True,
                       env=dict(os.environ, TMPDIR=missing), timeout=900)
    if not refused:
        assert r.returncode == 0, r.stderr
        check_surface(str(tmp_path / "m.ply"), "sphere", 0.1)
        return
    assert r.returncode == 1, r.stderr
    assert "Cannot create a temporary buffer file in %s: No such file or directory" % missing in r.stderr, r.stderr
    assert last_line(r.stderr) == "Failed to open temporary file", r.stderr
    assert not reconstruction_reported(r.stdout), r.stdout
    assert sorted(os.listdir(tmp_path)) == ["s.ply"]


def run_limited(velmora, tmp_path, arguments, file_size):
    """The program with the largest file it may write set to file_size bytes, as on a nearly full disk; SIGXFSZ
    keeps its default action, as in a shell with `ulimit -f`."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run([velmora] + arguments + ["--parallel", "2"], cwd=tmp_path, capture_output=True, text=True,
                          preexec_fn=limit, timeout=900)


WRITE_TOO_LARGE = "Failed to write m.ply: File too large"
# (name, options, file size limit, the mesh's report when it fails): the outputs larger than the limit fail, the
# others are to be written.
LATE_FAILURES = [
    ("grid too large", ["--depth", "6"], 768 << 10, WRITE_TOO_LARGE),
    ("tree and mesh too large", ["--depth", "5"], 160 << 10, WRITE_TOO_LARGE),
    # Larger vertices: the mesh's buffer in the temporary folder fails before the tree and grid are written.
    ("tree and mesh buffers too large", ["--depth", "5", "--gradients", "--density"], 150 << 10,
     "to a temporary buffer file (unnamed, in "),
]


@pytest.mark.parametrize("name,options,limit,mesh_report", LATE_FAILURES, ids=[c[0] for c in LATE_FAILURES])
def test_an_output_that_fails_late_leaves_the_others_written(velmora, run, sample_file, tmp_path, name, options,
                                                            limit, mesh_report):
    sample_file("s.ply", "sphere", count=3000)
    arguments = ["--in", "s.ply"] + [a for o in OUTPUT_NAMES for a in (o, OUTPUT_NAMES[o])] + options
    # Sizes of the complete outputs, from a run without the limit.
    assert run(*arguments).code == 0
    sizes = {o: (tmp_path / OUTPUT_NAMES[o]).stat().st_size for o in OUTPUT_NAMES}
    failing = [o for o in OUTPUT_NAMES if sizes[o] > limit]
    assert failing and len(failing) < len(OUTPUT_NAMES), sizes
    for o in OUTPUT_NAMES:
        (tmp_path / OUTPUT_NAMES[o]).unlink()

    r = run_limited(velmora, tmp_path, arguments, limit)
    assert r.returncode == 1, r.stderr
    for o in OUTPUT_NAMES:
        path = tmp_path / OUTPUT_NAMES[o]
        if o in failing:
            report = mesh_report if o == "--out" else "Failed to write %s: File too large" % OUTPUT_NAMES[o]
            assert report in r.stderr, r.stderr
            assert not path.exists()
        else:
            assert path.stat().st_size == sizes[o]
    if "--out" not in failing:
        check_surface(str(tmp_path / "m.ply"), "sphere", 0.1)
    assert hidden(tmp_path) == []
