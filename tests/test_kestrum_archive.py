"""DriftDetectionModel.create_model_tar: the drift archive."""
import gzip
import inspect
import io
import json
import os
import pickle
import stat
import tarfile
import time
import types

import numpy as np
import pandas as pd
import pytest
import sklearn

from service.core.entity import kestrum
from service.core.entity.kestrum import DriftDetectionModel
from trained_drift_model import records, trained_model

MESSAGE = "There was a problem creating tar file for drift detection model."
VERSION_TEXT = f"scikit-learn-{sklearn.__version__}"


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="module")
def model():
    return trained_model()


def members(path):
    with tarfile.open(path) as tar:
        return [(m, tar.extractfile(m).read()) for m in tar.getmembers()]


def names(path):
    return [m.name for m, _ in members(path)]


def test_static_signature():
    assert isinstance(inspect.getattr_static(DriftDetectionModel, "create_model_tar"), staticmethod)
    assert str(inspect.signature(DriftDetectionModel.create_model_tar)) == (
        "(kestrum, constraints=None, ddm_properties=None, path_prefix='.', file_name='kestrum.tar.gz')")


def test_model_alone_in_the_working_directory(workdir, model):
    assert DriftDetectionModel.create_model_tar(model) is None
    assert os.listdir(workdir) == ["kestrum.tar.gz"]
    content = dict((m.name, data) for m, data in members(workdir / "kestrum.tar.gz"))
    assert list(content) == ["kestrum.pkl", "ddm_properties.json"]
    assert content["ddm_properties.json"] == (
        b'{\n    "drift_model_version": "' + VERSION_TEXT.encode() + b'"\n}')
    assert content["kestrum.pkl"] == pickle.dumps(model)


def test_callable_on_an_instance_by_keywords(workdir, model):
    model.create_model_tar(kestrum=model, constraints=[1], path_prefix="out", file_name="m.tar.gz")
    assert names(workdir / "out" / "m.tar.gz") == ["kestrum.pkl", "ddm_properties.json",
                                                  "data_drift_constraints.json"]


@pytest.mark.parametrize("with_model, constraints, expected", [
    (False, None, ["ddm_properties.json"]),
    (False, {}, ["ddm_properties.json"]),
    (False, [], ["ddm_properties.json"]),
    (True, [], ["kestrum.pkl", "ddm_properties.json"]),
    (False, [0], ["ddm_properties.json", "data_drift_constraints.json"]),
    (True, {"columns": []}, ["kestrum.pkl", "ddm_properties.json", "data_drift_constraints.json"]),
])
def test_members_and_order(workdir, model, with_model, constraints, expected):
    DriftDetectionModel.create_model_tar(model if with_model else None, constraints)
    assert names("kestrum.tar.gz") == expected


def test_member_headers_and_tar_layout(workdir, model):
    constraints = {"constraints": [{"name": "numeric", "columns": ["a"], "content": {"x": 1.5}}]}
    DriftDetectionModel.create_model_tar(model, constraints)
    for member, data in members("kestrum.tar.gz"):
        assert member.type == tarfile.REGTYPE and member.mode == 0o644 and member.mtime == 0
        assert (member.uid, member.gid, member.uname, member.gname, member.linkname) == (0, 0, "", "", "")
        assert member.size == len(data)
    raw = gzip.decompress((workdir / "kestrum.tar.gz").read_bytes())
    assert len(raw) % 10240 == 0
    assert raw[0:11] == b"kestrum.pkl" and raw[257:265] == b"ustar\x0000"  # no pax header first
    with tarfile.open("kestrum.tar.gz") as tar:
        assert json.loads(tar.extractfile("data_drift_constraints.json").read()) == constraints
        assert tar.extractfile("data_drift_constraints.json").read().decode().startswith(
            '{\n    "constraints": [\n        {\n            "name": "numeric",')


def test_gzip_header_names_the_target(workdir, model):
    before = int(time.time())
    DriftDetectionModel.create_model_tar(model, path_prefix="deep", file_name="drift.tar.gz")
    raw = (workdir / "deep" / "drift.tar.gz").read_bytes()
    assert raw[:3] == b"\x1f\x8b\x08"
    flags, mtime, extra = raw[3], int.from_bytes(raw[4:8], "little"), raw[8]
    assert flags == 0x08 and extra == 2  # a file name; the highest compression level
    assert before - 1 <= mtime <= time.time() + 1
    assert raw[10:raw.index(b"\x00", 10)] == b"drift.tar"
    assert os.listdir(workdir / "deep") == ["drift.tar.gz"]


def test_new_file_permissions(workdir, model):
    old = os.umask(0o027)
    try:
        DriftDetectionModel.create_model_tar(model)
        os.chmod("kestrum.tar.gz", 0o600)
        DriftDetectionModel.create_model_tar(None, path_prefix="second")
    finally:
        os.umask(old)
    assert os.stat("second/kestrum.tar.gz").st_mode & 0o777 == 0o640
    DriftDetectionModel.create_model_tar(None)  # a replaced archive is a new file
    assert os.stat("kestrum.tar.gz").st_mode & 0o777 == 0o666 & ~old


def test_properties_text_and_caller_dictionary(workdir):
    properties = {"drift_model_version": "old", "owner": "caf\u00e9 \U0001F600", "n": [1, 2.5]}
    DriftDetectionModel.create_model_tar(None, ddm_properties=properties)
    assert list(properties) == ["drift_model_version", "owner", "n"]
    assert properties["drift_model_version"] == VERSION_TEXT
    with tarfile.open("kestrum.tar.gz") as tar:
        text = tar.extractfile("ddm_properties.json").read()
    assert text == (b'{\n    "drift_model_version": "' + VERSION_TEXT.encode() + b'",\n'
                    b'    "owner": "caf\\u00e9 \\ud83d\\ude00",\n'
                    b'    "n": [\n        1,\n        2.5\n    ]\n}')
    empty = {}
    DriftDetectionModel.create_model_tar(None, ddm_properties=empty)
    assert empty == {"drift_model_version": VERSION_TEXT}


def test_missing_directories_are_created(workdir):
    DriftDetectionModel.create_model_tar(None, path_prefix=os.path.join("a", "b", "c"))
    assert names(workdir / "a" / "b" / "c" / "kestrum.tar.gz") == ["ddm_properties.json"]
    DriftDetectionModel.create_model_tar(None, [1], path_prefix=workdir / "a")  # existing, as a path
    assert names(workdir / "a" / "kestrum.tar.gz") == ["ddm_properties.json", "data_drift_constraints.json"]


def test_writing_again_replaces(workdir):
    DriftDetectionModel.create_model_tar(None, [1])
    DriftDetectionModel.create_model_tar(None)
    assert names("kestrum.tar.gz") == ["ddm_properties.json"]
    assert sorted(os.listdir(workdir)) == ["kestrum.tar.gz"]


CIRCULAR = {}
CIRCULAR["self"] = CIRCULAR


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("refused")


def _failing_tar_module(monkeypatch):
    def refuse(*args, **kwargs):
        raise tarfile.CompressionError("no gzip")

    fake = types.SimpleNamespace(open=refuse, TarError=tarfile.TarError, TarInfo=tarfile.TarInfo)
    monkeypatch.setattr(kestrum, "tarfile", fake)


@pytest.mark.parametrize("case, context", [
    ("empty prefix", FileNotFoundError),
    ("prefix is a file", FileExistsError),
    ("target is a directory", IsADirectoryError),
    ("unpicklable model", pickle.PicklingError),
    ("tar error", tarfile.CompressionError),
    ("unwritable directory", PermissionError),
])
def test_error_mapping_keeps_the_cause_as_context(workdir, monkeypatch, case, context):
    kwargs = {"kestrum": None}
    if case == "empty prefix":
        kwargs["path_prefix"] = ""
    elif case == "prefix is a file":
        (workdir / "plain").write_text("x")
        kwargs["path_prefix"] = "plain"
    elif case == "target is a directory":
        (workdir / "kestrum.tar.gz").mkdir()
    elif case == "unpicklable model":
        kwargs["kestrum"] = Unpicklable()
    elif case == "tar error":
        _failing_tar_module(monkeypatch)
    elif case == "unwritable directory":
        if os.geteuid() == 0:
            pytest.skip("the superuser may write anywhere")
        (workdir / "locked").mkdir(mode=0o500)
        kwargs["path_prefix"] = "locked"
    with pytest.raises(Exception) as info:
        DriftDetectionModel.create_model_tar(**kwargs)
    assert type(info.value) is Exception and info.value.args == (MESSAGE,)
    assert isinstance(info.value.__context__, context) and info.value.__cause__ is None
    assert not info.value.__suppress_context__
    leftovers = [name for name in os.listdir(workdir) if name not in ("plain", "kestrum.tar.gz", "locked")]
    assert leftovers == []


def test_failed_move_is_mapped_and_cleaned_up(workdir, monkeypatch):
    def refuse(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(kestrum, "os", types.SimpleNamespace(**{**vars(os), "replace": refuse}))
    with pytest.raises(Exception, match="^There was a problem") as info:
        DriftDetectionModel.create_model_tar(None)
    assert info.value.__context__.errno == 28
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("kwargs, error", [
    ({"ddm_properties": {"n": np.int64(1)}}, TypeError),
    ({"ddm_properties": {"s": {1, 2}}}, TypeError),
    ({"constraints": [object()]}, TypeError),
    ({"ddm_properties": CIRCULAR}, ValueError),
    ({"ddm_properties": ("not", "a", "mapping")}, TypeError),
    ({"path_prefix": None}, TypeError),
    ({"file_name": None}, TypeError),
    ({"constraints": np.array([1, 2])}, ValueError),  # ambiguous truth value
])
def test_other_errors_pass_unchanged(workdir, kwargs, error):
    kwargs.setdefault("kestrum", None)
    with pytest.raises(error) as info:
        DriftDetectionModel.create_model_tar(**kwargs)
    assert type(info.value) is not Exception
    assert not any(name.startswith(".") for name in os.listdir(workdir))


def _tar_failing_after_open(monkeypatch):
    original_open = tarfile.open

    def open_then_fail(*args, **kwargs):
        tar = original_open(*args, **kwargs)

        def addfile(**_):
            raise tarfile.TarError("broken")

        tar.addfile = addfile
        return tar

    monkeypatch.setattr(kestrum, "tarfile", types.SimpleNamespace(
        open=open_then_fail, TarError=tarfile.TarError, TarInfo=tarfile.TarInfo))


@pytest.mark.parametrize("spoil, error", [("json", TypeError), ("pickle", Exception), ("tar", Exception)])
def test_failure_keeps_an_earlier_archive(workdir, model, monkeypatch, spoil, error):
    DriftDetectionModel.create_model_tar(model, {"kept": True})
    good = (workdir / "kestrum.tar.gz").read_bytes()
    properties = {"n": np.int64(1)} if spoil == "json" else {}
    if spoil == "tar":
        _tar_failing_after_open(monkeypatch)
    with pytest.raises(error) as info:
        DriftDetectionModel.create_model_tar(Unpicklable() if spoil == "pickle" else model,
                                             None, properties)
    assert type(info.value) is error
    assert (workdir / "kestrum.tar.gz").read_bytes() == good
    assert os.listdir(workdir) == ["kestrum.tar.gz"]
    # the record is changed after the model member is written and before it is encoded
    assert ("drift_model_version" in properties) == (spoil == "json")


def test_target_that_cannot_be_opened_fails_first(workdir):
    (workdir / "kestrum.tar.gz").mkdir()
    properties = {}
    with pytest.raises(Exception) as info:
        DriftDetectionModel.create_model_tar(Unpicklable(), None, properties)
    # refused on opening, before the model is serialised and the record changed
    assert info.value.args == (MESSAGE,) and isinstance(info.value.__context__, IsADirectoryError)
    assert properties == {} and os.listdir(workdir) == ["kestrum.tar.gz"]


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser may write anywhere")
def test_write_protected_archive_is_not_replaced(workdir, model):
    DriftDetectionModel.create_model_tar(None, [1])
    os.chmod("kestrum.tar.gz", 0o444)
    good = (workdir / "kestrum.tar.gz").read_bytes()
    properties = {}
    with pytest.raises(Exception) as info:
        DriftDetectionModel.create_model_tar(model, None, properties)
    assert info.value.args == (MESSAGE,) and isinstance(info.value.__context__, PermissionError)
    assert (workdir / "kestrum.tar.gz").read_bytes() == good and properties == {}
    assert os.listdir(workdir) == ["kestrum.tar.gz"]


def test_link_to_an_archive_is_kept(workdir):
    DriftDetectionModel.create_model_tar(None, [1], path_prefix="store", file_name="v1.tar.gz")
    os.symlink(os.path.join("store", "v1.tar.gz"), "latest.tar.gz")
    DriftDetectionModel.create_model_tar(None, file_name="latest.tar.gz")
    assert os.path.islink("latest.tar.gz") and names("latest.tar.gz") == ["ddm_properties.json"]
    assert sorted(os.listdir(workdir)) == ["latest.tar.gz", "store"]
    assert os.listdir(workdir / "store") == ["v1.tar.gz"]
    raw = (workdir / "store" / "v1.tar.gz").read_bytes()
    assert raw[10:raw.index(b"\x00", 10)] == b"latest.tar"  # the name it was written under


def test_pipe_is_written_in_place(workdir):
    os.mkfifo("pipe")
    reader = os.open("pipe", os.O_RDONLY | os.O_NONBLOCK)
    try:
        DriftDetectionModel.create_model_tar(None, file_name="pipe")
        data = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.stat("pipe").st_mode) and os.listdir(workdir) == ["pipe"]
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        assert tar.getnames() == ["ddm_properties.json"]


def test_restored_model_scores_the_same(workdir, model):
    DriftDetectionModel.create_model_tar(model, path_prefix="store")
    with tarfile.open(workdir / "store" / "kestrum.tar.gz") as tar:
        restored = pickle.load(tar.extractfile("kestrum.pkl"))
        properties = json.load(tar.extractfile("ddm_properties.json"))
    assert type(restored) is DriftDetectionModel
    assert list(vars(restored)) == list(vars(model))
    assert properties == {"drift_model_version": VERSION_TEXT}
    frame = records(30, seed=2)
    pd.testing.assert_frame_equal(restored._predict(frame, "probability"),
                                  model._predict(frame, "probability"))


def test_archive_readable_as_a_stream(workdir):
    DriftDetectionModel.create_model_tar({"any": "object"}, [1, 2])
    with tarfile.open(fileobj=io.BytesIO((workdir / "kestrum.tar.gz").read_bytes()), mode="r|gz") as tar:
        first = next(iter(tar))
        assert pickle.loads(tar.extractfile(first).read()) == {"any": "object"}
