"""Fixtures shared by the module's tests: the korvel-profile command, whose
output the module must match, and the profiles both are run on."""

import json
import os
import pathlib
import subprocess

import pytest


def _required_env(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        # A missing setting is a broken test run, not a reason to skip.
        pytest.fail(f"{name} is not set; run the tests through ctest", pytrace=False)
    return value


@pytest.fixture(scope="session")
def command():
    """Runs korvel-profile with the given arguments and returns the finished process."""
    binary = _required_env("KORVEL_PROFILE_COMMAND")

    def run(*args, check=True):
        done = subprocess.run([binary, *map(str, args)], capture_output=True, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"korvel-profile {' '.join(map(str, args))} failed: {done.stderr}")
        return done

    return run


@pytest.fixture(scope="session")
def command_json(command):
    """The command's JSON output, read back."""
    return lambda *args: json.loads(command(*args, "--format", "json").stdout)


@pytest.fixture(scope="session")
def examples() -> pathlib.Path:
    return pathlib.Path(_required_env("KORVEL_EXAMPLES"))


@pytest.fixture(scope="session")
def example_profile(examples) -> pathlib.Path:
    return examples / "profile.json"


@pytest.fixture(scope="session")
def generated_profile(command, tmp_path_factory) -> pathlib.Path:
    path = tmp_path_factory.mktemp("generated") / "generated.json"
    command("generate", "--tiles", 24, "--supersteps", 12, "--seed", 7, "-o", path)
    return path


@pytest.fixture(scope="session", params=["example", "generated"])
def profile_path(request, example_profile, generated_profile) -> pathlib.Path:
    return example_profile if request.param == "example" else generated_profile


def write_json(path: pathlib.Path, document) -> pathlib.Path:
    path.write_text(json.dumps(document))
    return path
