"""What scripts/setup.sh still has to do, decided quickly and without network.

    setup_state.py check ROOT        prints the state, one "key: value" a line
    setup_state.py stamp ROOT HASH   records that zarn was built from sources HASH

The check prints
    python: ok | drjit==1.5.0 (1.4.0 installed), numpy (missing), ...
    sources: <hash of everything the build of zarn reads>
    zarn: ok | <why it has to be built>

pip always rebuilds a local package, so "zarn is built from the current
sources" is a stamp written after a successful install: the hash of the
sources and build settings, and the identity (path, size, time) of the
installed native module, so that a zarn installed afterwards by another
checkout or a removed one counts as not current.
"""
import glob
import hashlib
import importlib.metadata
import importlib.util
import json
import os
import sys

# What the build of the package reads: besides these, the environment values
# that pyproject.toml hands to CMake.
SOURCES = ["CMakeLists.txt", "pyproject.toml", "requirements-dev.txt", "cmake", "backends", "python",
           os.path.join("tests", "native")]
BUILD_ENV = ["ZARN_TARGET", "ZARN_TEST_HOOKS"]


def stamp_path(root):
    return os.path.join(root, "build", "setup-stamp.json")


def source_hash(root):
    h = hashlib.sha256()
    files = []
    for entry in SOURCES:
        path = os.path.join(root, entry)
        if os.path.isfile(path):
            files.append(entry)
        for folder, dirs, names in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            files += [os.path.relpath(os.path.join(folder, n), root) for n in names if not n.endswith(".pyc")]
    for rel in sorted(files):
        with open(os.path.join(root, rel), "rb") as f:
            data = f.read()
        h.update(b"%s\0%d\0" % (rel.encode(), len(data)))
        h.update(data)
    for name in BUILD_ENV:
        h.update(b"%s=%s\0" % (name.encode(), os.environ.get(name, "<unset>").encode()))
    return h.hexdigest()


def installed_module():
    """Path, size and modification time of the installed zarn._C, or None."""
    found = importlib.util.find_spec("zarn")
    if found is None or not found.submodule_search_locations:
        return None
    for folder in found.submodule_search_locations:
        found = sorted(glob.glob(os.path.join(folder, "_C.*")))
        if found:
            path = os.path.realpath(found[0])
            st = os.stat(path)
            return {"path": path, "size": st.st_size, "mtime_ns": st.st_mtime_ns}
    return None


def unmet_requirements(path):
    try:
        from packaging.requirements import Requirement
    except ImportError:  # a fresh machine: pip carries its own copy
        try:
            from pip._vendor.packaging.requirements import Requirement
        except ImportError:  # no pip: the install step reports that in full
            return ["pip (missing)"]
    unmet = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            req = Requirement(line)
            try:
                have = importlib.metadata.version(req.name)
            except importlib.metadata.PackageNotFoundError:
                unmet.append("%s (missing)" % line)
                continue
            if req.specifier and not req.specifier.contains(have, prereleases=True):
                unmet.append("%s (%s installed)" % (line, have))
    return unmet


def zarn_state(root, sources):
    module = installed_module()
    if module is None:
        return "not installed"
    try:
        with open(stamp_path(root)) as f:
            stamp = json.load(f)
    except (OSError, ValueError):
        return "no record of building it from this checkout"
    if stamp.get("module") != module or stamp.get("python") != sys.executable:
        return "the installed one was not built from this checkout"
    if stamp.get("sources") != sources:
        return "its sources or build settings changed since the last build"
    return "ok"


def main(argv):
    if len(argv) == 3 and argv[1] == "check":
        root = os.path.abspath(argv[2])
        unmet = unmet_requirements(os.path.join(root, "requirements-dev.txt"))
        sources = source_hash(root)
        print("python: %s" % (", ".join(unmet) if unmet else "ok"))
        print("sources: %s" % sources)
        print("zarn: %s" % zarn_state(root, sources))
        return 0
    if len(argv) == 4 and argv[1] == "stamp":
        root = os.path.abspath(argv[2])
        module = installed_module()
        if module is None:
            print("setup_state.py: zarn is not importable after its install", file=sys.stderr)
            return 1
        os.makedirs(os.path.dirname(stamp_path(root)), exist_ok=True)
        with open(stamp_path(root), "w") as f:
            json.dump({"sources": argv[3], "python": sys.executable, "module": module}, f)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
