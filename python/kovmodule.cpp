// kov._kov, the kov package's extension: the library's C interface (kov.h) for Python.
//
// Inputs come through the buffer protocol as one C-contiguous block (the same
// request zlib and hashlib make), so bytes, bytearray, memoryview, mmap and
// array are read in place, never copied. The codec runs with the GIL released:
// the input stays exported (a bytearray cannot be resized meanwhile) and the
// output is a bytes object no other code has seen yet. Another thread (or
// process) may still change the input's bytes meanwhile: the library reads
// each count once, so the call ends with a KovError or with the container as
// the library read it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "kov.h"

namespace {

PyObject *kov_error;    // kov.KovError
PyObject *header_type;  // kov.Header

// The GIL released for the codec, taken back a few times a second through
// its progress callback to run the signal handlers: Ctrl-C's
// KeyboardInterrupt (or whatever a handler raises) stops the work, and the
// call returns with that exception set and its buffers released.
class Released {
public:
    Released() : caller_(std::this_thread::get_id()), next_(Clock::now() + kInterval), saved_(PyEval_SaveThread()) {}
    ~Released() { PyEval_RestoreThread(saved_); }
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;

    // A kov_progress_fn; `self` is the Released.
    static int check(uint64_t, uint64_t, void *self) {
        Released &r = *static_cast<Released *>(self);
        // Handlers run on the main thread only; the caller's is the one that holds its thread state.
        if (std::this_thread::get_id() != r.caller_ || Clock::now() < r.next_) return 0;
        PyEval_RestoreThread(r.saved_);
        r.raised_ = PyErr_CheckSignals() != 0;
        r.saved_ = PyEval_SaveThread();
        r.next_ = Clock::now() + kInterval;
        return r.raised_;
    }
    // A handler raised: its exception is set once the GIL is back.
    bool raised() const { return raised_; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};
    const std::thread::id caller_;
    Clock::time_point next_;
    PyThreadState *saved_;
    bool raised_ = false;
};

// A caller's bytes-like object, held for the length of a call.
class Input {
public:
    Input() = default;
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    ~Input() {
        if (held_) PyBuffer_Release(&view_);
    }
    // False with the Python error set (TypeError, or BufferError for a
    // buffer that is not one contiguous block).
    bool get(PyObject *object) {
        held_ = PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0;
        return held_;
    }
    const void *data() const { return view_.buf; }
    size_t size() const { return size_t(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The stable name KovError.reason carries for each status a caller can meet.
const char *reason_of(kov_result result) {
    switch (result) {
    case KOV_ERR_NOT_A_CONTAINER: return "not_a_container";
    case KOV_ERR_TRUNCATED: return "truncated";
    case KOV_ERR_LENGTH_IMPOSSIBLE: return "length_impossible";
    case KOV_ERR_OPERANDS_PAST_END: return "operands_past_end";
    case KOV_ERR_COPY_BEFORE_START: return "copy_before_start";
    case KOV_ERR_OUTPUT_OVERFLOW: return "output_overflow";
    case KOV_ERR_OUTPUT_SHORT: return "output_short";
    case KOV_ERR_TOO_LARGE: return "too_large";
    // The binding sizes the destination by the header it read before the
    // call: the library found a larger length in it, so it changed meanwhile.
    case KOV_ERR_DST_TOO_SMALL: return "changed";
    // The binding never passes a null pointer, a cancelled call has its
    // handler's exception, and a failed allocation is a MemoryError.
    case KOV_OK:
    case KOV_ERR_NO_MEMORY:
    case KOV_ERR_CANCELLED:
    case KOV_ERR_INVALID_ARGUMENT: break;
    }
    return nullptr;
}

// Raises KovError with `reason` and `message`; returns NULL.
PyObject *raise(const char *reason, const char *message) {
    PyObject *error = PyObject_CallFunction(kov_error, "s", message);
    if (!error) return nullptr;
    PyObject *name = PyUnicode_FromString(reason);
    if (name && PyObject_SetAttrString(error, "reason", name) == 0) PyErr_SetObject(kov_error, error);
    Py_XDECREF(name);
    Py_DECREF(error);
    return nullptr;
}

// Sets the Python error for a failed call and returns NULL.
PyObject *fail(kov_result result) {
    if (result == KOV_ERR_NO_MEMORY) return PyErr_NoMemory();
    const char *reason = reason_of(result);
    if (!reason) {
        return PyErr_Format(PyExc_SystemError, "kov: unexpected status %d (%s)", int(result),
                            kov_result_message(result));
    }
    return raise(reason, result == KOV_ERR_DST_TOO_SMALL ? "the container changed while it was unpacked"
                                                         : kov_result_message(result));
}

// A keyword's threads: 0 (every CPU) to UINT_MAX, else ValueError.
bool threads_ok(Py_ssize_t threads) {
    if (threads >= 0 && size_t(threads) <= UINT_MAX) return true;
    PyErr_Format(PyExc_ValueError, "threads must be 0 (every CPU) to %u, not %zd", UINT_MAX, threads);
    return false;
}

PyObject *compress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"", "smallest", "threads", nullptr};  // data: positional only
    PyObject *data;
    int smallest = 0;
    Py_ssize_t threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pn:compress", const_cast<char **>(keywords), &data,
                                     &smallest, &threads))
        return nullptr;
    if (!threads_ok(threads)) return nullptr;
    Input in;
    if (!in.get(data)) return nullptr;
    const size_t bound = kov_compress_bound(in.size());
    if (bound == 0) return fail(KOV_ERR_TOO_LARGE);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bound));
    if (!out) return nullptr;
    size_t written = 0;
    kov_result result;
    bool raised;
    {
        Released released;
        const kov_compress_options options = {smallest, unsigned(threads), Released::check, &released};
        result = kov_compress(in.data(), in.size(), PyBytes_AS_STRING(out), bound, &written, &options);
        raised = released.raised();
    }
    if (result != KOV_OK) {
        Py_DECREF(out);
        return raised ? nullptr : fail(result);
    }
    if (_PyBytes_Resize(&out, Py_ssize_t(written)) != 0) return nullptr;
    return out;
}

PyObject *decompress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"", "max_length", nullptr};  // data: positional only
    PyObject *data, *max_length = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:decompress", const_cast<char **>(keywords), &data,
                                     &max_length))
        return nullptr;
    // No limit, or the most bytes the caller takes; past 64 bits is no limit.
    unsigned long long most = ULLONG_MAX;
    if (max_length != Py_None) {
        PyObject *number = PyNumber_Index(max_length);
        if (!number) return nullptr;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
        Py_DECREF(number);
        if (value == -1 && !overflow && PyErr_Occurred()) return nullptr;
        if (overflow < 0 || (!overflow && value < 0))
            return PyErr_Format(PyExc_ValueError, "max_length must be None or 0 or more, not %R", max_length);
        if (!overflow) most = (unsigned long long)value;
    }
    Input in;
    if (!in.get(data)) return nullptr;
    kov_header header;
    kov_result result = kov_read_header(in.data(), in.size(), &header);
    if (result != KOV_OK) return fail(result);
    // What the header announces, refused before anything is allocated.
    if (header.original_length > most) {
        char message[128];
        snprintf(message, sizeof message, "the container unpacks to %lu bytes, more than max_length (%llu)",
                 (unsigned long)header.original_length, most);
        return raise("too_large", message);
    }
    // A cut container is refused before its output is allocated: sixteen
    // bytes may claim up to 4 GiB.
    if (in.size() < header.container_size) return fail(KOV_ERR_TRUNCATED);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(header.original_length));
    if (!out) return nullptr;
    size_t written = 0;
    bool raised;
    {
        Released released;
        result = kov_decompress(in.data(), in.size(), PyBytes_AS_STRING(out), header.original_length, &written,
                                Released::check, &released);
        raised = released.raised();
    }
    if (result != KOV_OK) {
        Py_DECREF(out);
        return raised ? nullptr : fail(result);
    }
    // A header that changed meanwhile to a shorter length: what the library read.
    if (written != header.original_length && _PyBytes_Resize(&out, Py_ssize_t(written)) != 0) return nullptr;
    return out;
}

PyObject *header(PyObject *, PyObject *data) {
    Input in;
    if (!in.get(data)) return nullptr;
    kov_header h;
    const kov_result result = kov_read_header(in.data(), in.size(), &h);
    if (result != KOV_OK) return fail(result);
    PyObject *fields = PyStructSequence_New(reinterpret_cast<PyTypeObject *>(header_type));
    if (!fields) return nullptr;
    const unsigned long long values[] = {h.flag_bits, h.data_length, h.original_length, h.container_size};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject *value = PyLong_FromUnsignedLongLong(values[i]);
        if (!value) {
            Py_DECREF(fields);
            return nullptr;
        }
        PyStructSequence_SetItem(fields, i, value);
    }
    return fields;
}

PyObject *is_exact(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"", "smallest", "threads", nullptr};  // data: positional only
    PyObject *data;
    int smallest = 0;
    Py_ssize_t threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pn:is_exact", const_cast<char **>(keywords), &data,
                                     &smallest, &threads))
        return nullptr;
    if (!threads_ok(threads)) return nullptr;
    Input in;
    if (!in.get(data)) return nullptr;
    kov_options options = KOV_OPTIONS_INIT;
    options.smallest = smallest;
    options.threads = unsigned(threads);
    int exact = 0;
    kov_result result;
    bool raised;
    {
        Released released;
        options.progress = Released::check;
        options.user = &released;
        result = kov_is_exact(in.data(), in.size(), &exact, &options);
        raised = released.raised();
    }
    if (result != KOV_OK) return raised ? nullptr : fail(result);
    return PyBool_FromLong(exact);
}

PyMethodDef methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress($module, data, /, *, smallest=False, threads=0)\n--\n\n"
     "Packs a bytes-like object into a .kov container.\n\n"
     "By default the container is exactly the format's own greedy encoder's\n"
     "(the one `kov -c` writes); smallest=True makes the smallest container\n"
     "the format's tokens can make (`kov -b`), about fifteen times slower.\n"
     "threads: 0 uses every CPU the process may use, 1 the calling thread\n"
     "only, and more than the CPUs counts as that many; the container is the\n"
     "same whatever the count. The GIL is released while packing, and taken\n"
     "back a few times a second for the signal handlers (Ctrl-C raises\n"
     "KeyboardInterrupt at once). Raises KovError (reason 'too_large') past\n"
     "2147483647 bytes."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($module, data, /, *, max_length=None)\n--\n\n"
     "Unpacks the .kov container at the start of a bytes-like object.\n\n"
     "Every token is checked: a damaged container raises KovError, whose\n"
     "reason names the damage (or 'changed': another thread changed the\n"
     "header during the call). Bytes after the container are ignored. The\n"
     "GIL is released while unpacking, as for compress(). max_length: the most bytes to unpack\n"
     "to; a header that announces more raises KovError (reason 'too_large')\n"
     "before anything is allocated, as it must for untrusted input (a header\n"
     "may announce up to 4 GiB)."},
    {"is_exact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(is_exact)),
     METH_VARARGS | METH_KEYWORDS,
     "is_exact($module, data, /, *, smallest=False, threads=0)\n--\n\n"
     "Whether data is exactly the container compress() makes of its content.\n\n"
     "True when repacking the unpacked bytes (with the same smallest)\n"
     "reproduces data byte for byte, as `kovtool info` reports it; bytes\n"
     "after the container make it False. A damaged container raises\n"
     "KovError. threads as for compress(); the GIL is released."},
    {"header", header, METH_O,
     "header($module, data, /)\n--\n\n"
     "Reads and checks a container's 16-byte header.\n\n"
     "Returns a Header: (flag_bits, data_length, original_length), and the\n"
     "container_size attribute, the bytes the whole container takes. Only\n"
     "the header need be there: compare len(data) with container_size to\n"
     "know whether the rest is. Raises KovError with reason 'not_a_container'\n"
     "or 'length_impossible'."},
    {nullptr, nullptr, 0, nullptr},
};

PyStructSequence_Field header_fields[] = {
    {"flag_bits", "bits in the flag stream, two per token"},
    {"data_length", "bytes in the operand stream"},
    {"original_length", "bytes the container unpacks to"},
    {"container_size", "bytes the container takes: header, flag and operand streams"},
    {nullptr, nullptr},
};

// The three header counts form the tuple; container_size is an attribute only.
PyStructSequence_Desc header_desc = {
    "kov.Header", "The counts of a .kov container's header (see kov.header).", header_fields, 3};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "kov._kov", "The kov library's C interface; use the kov package.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kov(void) {
    PyObject *m = PyModule_Create(&module);
    if (!m) return nullptr;
    kov_error = PyErr_NewExceptionWithDoc(
        "kov.KovError",
        "A container the library refuses, or an input too large for one.\n\n"
        "str() says what is wrong; reason is a stable name for the case:\n"
        "'not_a_container', 'truncated', 'length_impossible',\n"
        "'operands_past_end', 'copy_before_start', 'output_overflow',\n"
        "'output_short', 'too_large' or 'changed' (the bytes changed during\n"
        "the call).",
        PyExc_ValueError, nullptr);
    header_type = reinterpret_cast<PyObject *>(PyStructSequence_NewType(&header_desc));
    if (!kov_error || !header_type || PyModule_AddObjectRef(m, "KovError", kov_error) != 0 ||
        PyModule_AddObjectRef(m, "Header", header_type) != 0 ||
        PyModule_AddStringConstant(m, "__version__", kov_version_string()) != 0) {
        Py_CLEAR(kov_error);
        Py_CLEAR(header_type);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
