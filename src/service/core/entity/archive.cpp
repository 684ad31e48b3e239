// DriftDetectionModel.create_model_tar: writes the drift archive, a gzip tar of the serialized
// model, its properties record and the learned data constraints.
#include "kestrum.h"

namespace kestrum {

using namespace tk;

namespace {

const char *const tar_error = "There was a problem creating tar file for drift detection model.";

// One member whose content is `data` (bytes); the header keeps the tar module's defaults for
// everything but the name and the size.
void add_member(const py::object &archive, const char *name, const py::object &data) {
    py::object buffer = G("io").attr("BytesIO")(data);
    py::object info = G("tarfile").attr("TarInfo")(name);
    info.attr("size") = builtin("len")(buffer.attr("getvalue")());
    archive.attr("addfile")("tarinfo"_a = info, "fileobj"_a = buffer);
}

py::object json_bytes(const py::object &value) {
    return G("json").attr("dumps")(value, "indent"_a = 4).attr("encode")("utf8");
}

void write_members(const py::object &archive, const py::object &kestrum, const py::object &constraints,
                   py::object &ddm_properties) {
    if (truth(kestrum)) add_member(archive, "kestrum.pkl", G("pickle").attr("dumps")(kestrum));
    if (ddm_properties.is_none()) ddm_properties = py::dict();
    setitem(ddm_properties, py::str("drift_model_version"),
            format("scikit-learn-{}", G("sklearn").attr("__version__")));
    add_member(archive, "ddm_properties.json", json_bytes(ddm_properties));
    if (truth(constraints)) add_member(archive, "data_drift_constraints.json", json_bytes(constraints));
}

// `with tar as archive: write_members(...)`: on an error the tar module closes the stream without
// the end-of-archive blocks, and an error of that close keeps the first one as its context.
void write_archive(const py::object &tar, const py::object &kestrum, const py::object &constraints,
                   py::object &ddm_properties) {
    py::object archive = tar.attr("__enter__")();
    try {
        write_members(archive, kestrum, constraints, ddm_properties);
    } catch (py::error_already_set &e) {
        try {
            // An error raised from C++ carries no traceback yet.
            py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
            tar.attr("__exit__")(e.type(), e.value(), trace);
        } catch (py::error_already_set &later) {
            PyObject *first = e.value().ptr();
            Py_INCREF(first);
            PyException_SetContext(later.value().ptr(), first);  // steals
            throw;
        }
        throw;
    }
    tar.attr("__exit__")(py::none(), py::none(), py::none());
}

// Best effort: an error here must not hide the one that made the write fail.
void discard(const py::object &file, const py::object &path) {
    try {
        if (!file.is_none()) file.attr("close")();
    } catch (py::error_already_set &) {
    }
    try {
        if (!path.is_none()) G("os").attr("remove")(path);
    } catch (py::error_already_set &) {
    }
}

void create_model_tar(py::object kestrum, py::object constraints, py::object ddm_properties,
                      py::object path_prefix, py::object file_name) {
    // The archive is written beside the file it replaces and moved over it only once complete, so
    // a failed write leaves no partial file and keeps an earlier archive of that name.
    py::object temp_file = py::none(), temp_path = py::none();
    try {
        py::object os = G("os");
        py::object os_path = os.attr("path");
        os.attr("makedirs")(path_prefix, "exist_ok"_a = true);
        py::object target = os_path.attr("join")(path_prefix, file_name);
        // The file that is replaced: the one a link names, so the link stays.
        py::object destination = target;
        if (truth(os_path.attr("exists")(target))) {
            if (!truth(os_path.attr("isfile")(target))) {
                // A directory, a device or a pipe holds no archive to keep, so it is opened where
                // it stands (a directory fails right here, before anything is written).
                write_archive(G("tarfile").attr("open")(target, "mode"_a = "w:gz"), kestrum,
                              constraints, ddm_properties);
                return;
            }
            destination = os_path.attr("realpath")(target);
            // An archive that could not be overwritten in place is not replaced either; opened
            // for appending, it is left as it is.
            builtin("open")(destination, "ab").attr("close")();
        }
        py::object temp_name = format(".{}.tmp", G("uuid").attr("uuid4")().attr("hex"));
        if (isinstance_of(destination, reinterpret_cast<PyObject *>(&PyBytes_Type)))
            temp_name = os.attr("fsencode")(temp_name);
        py::object path = os_path.attr("join")(os_path.attr("dirname")(destination), temp_name);
        // Exclusive creation with the usual permissions of a new file.
        temp_file = builtin("open")(path, "xb");
        temp_path = path;
        // Named after the target, so the gzip header records the target's name.
        py::object tar = G("tarfile").attr("open")(target, "mode"_a = "w:gz", "fileobj"_a = temp_file);
        write_archive(tar, kestrum, constraints, ddm_properties);
        temp_file.attr("flush")();
        os.attr("fsync")(temp_file.attr("fileno")());
        temp_file.attr("close")();
        os.attr("replace")(temp_path, destination);
    } catch (py::error_already_set &e) {
        discard(temp_file, temp_path);
        py::tuple mapped = py::make_tuple(G("pickle").attr("PickleError"), G("tarfile").attr("TarError"),
                                          OSError());
        if (e.matches(mapped)) raise_in_handler(Exception(), py::str(tar_error), e);
        throw;
    } catch (...) {
        discard(temp_file, temp_path);
        throw;
    }
}

}  // namespace

void define_create_model_tar(ClassDef &c) {
    c.def_static("create_model_tar",
                 {"kestrum", {"constraints", py::none()}, {"ddm_properties", py::none()},
                  {"path_prefix", py::str(".")}, {"file_name", py::str("kestrum.tar.gz")}},
                 nullptr,
                 [](py::object kestrum, py::object constraints, py::object ddm_properties,
                    py::object path_prefix, py::object file_name) {
                     create_model_tar(kestrum, constraints, ddm_properties, path_prefix, file_name);
                 });
}

}  // namespace kestrum
