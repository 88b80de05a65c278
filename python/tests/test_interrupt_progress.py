"""Ctrl-C during a long call, reading threads and progress."""

import os
import signal
import threading

import pytest

import korvel


@pytest.fixture
def stalled_pipe(tmp_path):
    """A FIFO whose writer opens it and sends nothing until released: a read
    from it only ends when interrupted (or when the writer gives up)."""
    pipe = tmp_path / "stalled"
    os.mkfifo(pipe)
    release = threading.Event()

    def writer():
        with open(pipe, "wb"):
            release.wait(60)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    yield pipe
    release.set()
    thread.join()


def interrupt_soon():
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("call", [
    lambda pipe, other: korvel.read_profile(pipe),
    lambda pipe, other: korvel.calibrate([other, pipe], target="t", build_id="b", jobs=1),
    lambda pipe, other: korvel.Partial().add(pipe),
    lambda pipe, other: korvel.diff(other, pipe),
], ids=["read_profile", "calibrate", "partial-add", "diff"])
def test_ctrl_c_interrupts_a_call_that_would_wait(call, stalled_pipe, example_profile):
    timer = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(str(stalled_pipe), example_profile)
    finally:
        timer.cancel()
    # The module still works afterwards.
    assert korvel.read_profile(example_profile).sample_count > 0


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_threads_give_the_same_profile(threads, generated_profile):
    expected = korvel.read_profile(generated_profile).query(group_by="tile").to_dict()
    assert korvel.read_profile(generated_profile, threads=threads).query(group_by="tile").to_dict() == expected


def test_progress_reaches_the_whole_file(generated_profile):
    calls = []
    korvel.read_profile(generated_profile, progress=lambda done, total: calls.append((done, total)))
    size = generated_profile.stat().st_size
    assert calls and calls[-1] == (size, size)
    assert all(done <= total for done, total in calls)


def test_progress_bar_with_tqdm(generated_profile, capsys):
    pytest.importorskip("tqdm")
    profile = korvel.read_profile(generated_profile, progress=True)
    assert profile.sample_count > 0
    assert "generated.json" in capsys.readouterr().err


def test_a_failing_progress_callback_raises_its_error(generated_profile):
    calls = []

    def broken(done, total):
        calls.append(done)
        raise RuntimeError("display went away")

    with pytest.raises(RuntimeError, match="display went away"):
        korvel.read_profile(generated_profile, progress=broken)
    assert len(calls) == 1  # not called again after it failed


@pytest.mark.parametrize("progress", ["yes", 3], ids=["str", "int"])
def test_progress_takes_a_callable_or_true(progress, generated_profile):
    with pytest.raises(TypeError, match="progress"):
        korvel.read_profile(generated_profile, progress=progress)
