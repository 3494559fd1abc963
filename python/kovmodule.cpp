// kov._kov, the kov package's extension: the library's C interface (kov.h) for Python.
//
// Inputs
// - They come through the buffer protocol as one C-contiguous block, the
//   same request zlib and hashlib make.
// - So bytes, bytearray, memoryview, mmap and array are read in place, never
//   copied.
//
// The GIL
// - The codec runs with the GIL released.
// - The input stays exported meanwhile, so a bytearray cannot be resized.
// - The output is a bytes object no other code has seen yet.
// - Another thread (or process) may still change the input's bytes. The
//   library reads each count once. So the call ends with a KovError, or with
//   the container as the library read it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "kov.h"

namespace {

PyObject *kov_error;    // kov.KovError
PyObject *header_type;  // kov.Header

// The GIL released for the codec. The progress callback takes it back a few
// times a second to run the signal handlers. Ctrl-C's KeyboardInterrupt (or
// whatever a handler raises) stops the work. The call then returns with that
// exception set and its buffers released.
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
    // call. The library found a larger length in it, so it changed meanwhile.
    case KOV_ERR_DST_TOO_SMALL: return "changed";
    // The binding never passes a null pointer. A cancelled call has its
    // handler's exception. A failed allocation is a MemoryError.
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

// Packs src[0, n) into a new bytes object with the GIL released. Returns
// NULL with the Python error set.
PyObject *pack(const void *src, size_t n, int smallest, unsigned threads) {
    const size_t bound = kov_compress_bound(n);
    if (bound == 0) return fail(KOV_ERR_TOO_LARGE);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bound));
    if (!out) return nullptr;
    size_t written = 0;
    kov_result result;
    bool raised;
    {
        Released released;
        const kov_compress_options options = {smallest, threads, Released::check, &released};
        result = kov_compress(src, n, PyBytes_AS_STRING(out), bound, &written, &options);
        raised = released.raised();
    }
    if (result != KOV_OK) {
        Py_DECREF(out);
        return raised ? nullptr : fail(result);
    }
    if (_PyBytes_Resize(&out, Py_ssize_t(written)) != 0) return nullptr;
    return out;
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
    return pack(in.data(), in.size(), smallest, unsigned(threads));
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
    // A cut container is refused before its output is allocated. Sixteen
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

// A kov.Header of a header's counts.
PyObject *header_of(const kov_header &h) {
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

PyObject *header(PyObject *, PyObject *data) {
    Input in;
    if (!in.get(data)) return nullptr;
    kov_header h;
    const kov_result result = kov_read_header(in.data(), in.size(), &h);
    if (result != KOV_OK) return fail(result);
    return header_of(h);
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


// kov.Compressor: the input gathered, the container made by flush(). The
// header comes first and counts the whole input, so nothing can be given
// out before it. The gathered bytes grow by realloc(). It moves large blocks
// by remapping their pages rather than copying them.
struct Compressor {
    PyObject_HEAD
    uint8_t *data;
    size_t size, capacity;
    int smallest;
    bool flushed;
};

PyObject *compressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"smallest", nullptr};
    int smallest = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:Compressor", const_cast<char **>(keywords), &smallest))
        return nullptr;
    auto *self = reinterpret_cast<Compressor *>(type->tp_alloc(type, 0));
    if (self) self->smallest = smallest;
    return reinterpret_cast<PyObject *>(self);
}

void compressor_dealloc(PyObject *object) {
    auto *self = reinterpret_cast<Compressor *>(object);
    PyTypeObject *type = Py_TYPE(object);
    free(self->data);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject *compressor_compress(PyObject *object, PyObject *data) {
    auto *self = reinterpret_cast<Compressor *>(object);
    if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "the Compressor has been flushed");
        return nullptr;
    }
    Input in;
    if (!in.get(data)) return nullptr;
    // Refused as soon as the input passes what a container holds. Nothing of
    // this piece is gathered.
    if (in.size() > KOV_MAX_INPUT - self->size) return fail(KOV_ERR_TOO_LARGE);
    const size_t need = self->size + in.size();
    if (need > self->capacity) {
        const size_t grown = std::max(need, std::min(size_t(KOV_MAX_INPUT), self->capacity + self->capacity / 2));
        void *more = realloc(self->data, grown);
        if (!more) return PyErr_NoMemory();
        self->data = static_cast<uint8_t *>(more);
        self->capacity = grown;
    }
    if (in.size()) memcpy(self->data + self->size, in.data(), in.size());
    self->size = need;
    return PyBytes_FromStringAndSize(nullptr, 0);
}

PyObject *compressor_flush(PyObject *object, PyObject *) {
    auto *self = reinterpret_cast<Compressor *>(object);
    if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "repeated call to flush()");
        return nullptr;
    }
    // Taken from the object before the GIL is released. So another thread's
    // compress() meanwhile finds it flushed, never a buffer being read.
    self->flushed = true;
    std::unique_ptr<uint8_t, decltype(&free)> data(self->data, &free);
    const size_t size = self->size;
    self->data = nullptr;
    self->size = self->capacity = 0;
    return pack(data.get(), size, self->smallest, 0);
}

PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_O,
     "compress($self, data, /)\n--\n\n"
     "Gathers a bytes-like object's bytes and returns b''.\n\n"
     "Nothing of the container can be given before the whole input is in\n"
     "(its header counts it all), so every call returns b'' and flush()\n"
     "returns the whole container. Raises KovError (reason 'too_large') when\n"
     "the input gathered would pass 2147483647 bytes; that piece is then\n"
     "not gathered."},
    {"flush", compressor_flush, METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Returns the whole container of everything given to compress().\n\n"
     "The container is exactly kov.compress() of the same bytes (the one\n"
     "`kov -c` writes, or `kov -b` with smallest=True), packed on every CPU\n"
     "with the GIL released. The Compressor cannot be used after it."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot compressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(compressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(compressor_dealloc)},
    {Py_tp_methods, compressor_methods},
    {Py_tp_doc, const_cast<char *>(
                    "Compressor(*, smallest=False)\n--\n\n"
                    "Packs data given in pieces into one .kov container.\n\n"
                    "compress(data) gathers the pieces and returns b''; flush() returns\n"
                    "the whole container, the same bytes kov.compress() makes of them\n"
                    "(smallest=True: the smallest container, as `kov -b`). The header\n"
                    "comes first and counts the whole input, so nothing can be given\n"
                    "sooner: the input is held until flush().")},
    {0, nullptr},
};

PyType_Spec compressor_spec = {"kov.Compressor", sizeof(Compressor), 0, Py_TPFLAGS_DEFAULT, compressor_slots};

// kov._kov.Decoder: the library's streaming decoder, for the package's
// Decompressor and KovFile.
// - The container's bytes are given with their offset. A stream gives them
//   in order. A source that can seek gives them where next_offset says; its
//   flag stream then never has to be held whole.
// - The output piece that completes the original length is held back. It is
//   given once the container's last byte has been seen and found sound. So
//   whoever has every byte of the output has a container checked whole.
// - Pieces before it are to be discarded when a later call raises, as kov.h
//   says.
struct Decoder {
    PyObject_HEAD
    kov_decoder *decoder;
    PyThread_type_lock lock;  // one call at a time: the GIL is released during one
    uint8_t head[KOV_HEADER_SIZE];
    size_t head_have;
    bool header_known;
    kov_header header;
    uint64_t made;
    PyObject *held;  // the last piece, while the container's end is unchecked
};

PyObject *decoder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":Decoder", const_cast<char **>(keywords))) return nullptr;
    auto *self = reinterpret_cast<Decoder *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->decoder = kov_decoder_create(nullptr, nullptr);
    self->lock = PyThread_allocate_lock();
    if (!self->decoder || !self->lock) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

void decoder_dealloc(PyObject *object) {
    auto *self = reinterpret_cast<Decoder *>(object);
    PyTypeObject *type = Py_TYPE(object);
    kov_decoder_free(self->decoder);
    if (self->lock) PyThread_free_lock(self->lock);
    Py_XDECREF(self->held);
    type->tp_free(object);
    Py_DECREF(type);
}

// Takes the decoder's lock, waiting without the GIL if another thread has it.
class Locked {
public:
    explicit Locked(PyThread_type_lock lock) : lock_(lock) {
        if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
            Py_BEGIN_ALLOW_THREADS
            PyThread_acquire_lock(lock_, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
    }
    ~Locked() { PyThread_release_lock(lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    PyThread_type_lock lock_;
};

// Keeps the header's bytes as the decoder takes them, for its counts.
void note_header(Decoder *self, uint64_t offset, const uint8_t *src, size_t consumed) {
    if (self->header_known || offset != self->head_have) return;
    const size_t a = std::min(consumed, KOV_HEADER_SIZE - self->head_have);
    memcpy(self->head + self->head_have, src, a);
    self->head_have += a;
    if (self->head_have == KOV_HEADER_SIZE)
        self->header_known = kov_read_header(self->head, KOV_HEADER_SIZE, &self->header) == KOV_OK;
}

PyObject *decoder_decode(PyObject *object, PyObject *const *args, Py_ssize_t nargs) {
    auto *self = reinterpret_cast<Decoder *>(object);
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "decode() takes 2 arguments (%zd given)", nargs);
    const unsigned long long offset = PyLong_AsUnsignedLongLong(args[0]);
    if (offset == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
    Input in;
    if (!in.get(args[1])) return nullptr;
    const auto *src = static_cast<const uint8_t *>(in.data());
    Locked locked(self->lock);
    size_t consumed = 0, out_size = 0;
    const void *out = nullptr;
    kov_result result;
    Py_BEGIN_ALLOW_THREADS
    result = kov_decoder_decode(self->decoder, offset, src, in.size(), &consumed, &out, &out_size);
    Py_END_ALLOW_THREADS
    if (result == KOV_ERR_INVALID_ARGUMENT) {
        return PyErr_Format(PyExc_ValueError, "the decoder takes no bytes at offset %llu; it reads on at %llu",
                            offset, (unsigned long long)kov_decoder_next_offset(self->decoder));
    }
    if (result != KOV_OK) {
        Py_CLEAR(self->held);
        return fail(result);
    }
    note_header(self, offset, src, consumed);
    PyObject *piece = PyBytes_FromStringAndSize(static_cast<const char *>(out), Py_ssize_t(out_size));
    if (!piece) return nullptr;
    self->made += out_size;
    const bool finished = kov_decoder_finished(self->decoder);
    if (!finished && out_size && self->header_known && self->made == self->header.original_length) {
        // Nothing is made after the last byte of output: this piece alone waits.
        self->held = piece;
        piece = PyBytes_FromStringAndSize(nullptr, 0);
        if (!piece) return nullptr;
    } else if (finished && self->held) {
        PyBytes_Concat(&self->held, piece);
        Py_DECREF(piece);
        piece = self->held;
        self->held = nullptr;
        if (!piece) return nullptr;
    }
    return Py_BuildValue("(nN)", Py_ssize_t(consumed), piece);
}

PyObject *decoder_next_offset(PyObject *object, void *) {
    auto *self = reinterpret_cast<Decoder *>(object);
    Locked locked(self->lock);
    return PyLong_FromUnsignedLongLong(kov_decoder_next_offset(self->decoder));
}

PyObject *decoder_finished(PyObject *object, void *) {
    auto *self = reinterpret_cast<Decoder *>(object);
    Locked locked(self->lock);
    return PyBool_FromLong(kov_decoder_finished(self->decoder) && !self->held);
}

PyObject *decoder_header(PyObject *object, void *) {
    auto *self = reinterpret_cast<Decoder *>(object);
    if (!self->header_known) Py_RETURN_NONE;
    return header_of(self->header);
}

PyMethodDef decoder_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_decode)), METH_FASTCALL,
     "decode($self, offset, data, /)\n--\n\n"
     "Gives the decoder the container's bytes data from offset.\n\n"
     "Returns (bytes taken, the next piece of output). Empty data says the\n"
     "input has ended. Damage raises KovError once the container's end is\n"
     "seen, and on every later call; an offset it cannot use, ValueError."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decoder_getset[] = {
    {"next_offset", decoder_next_offset, nullptr, "the container offset of the bytes the decoder takes next",
     nullptr},
    {"finished", decoder_finished, nullptr, "whether the container is decoded whole, sound, its output given",
     nullptr},
    {"header", decoder_header, nullptr, "the container's kov.Header once its 16 bytes are in, else None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_getset, decoder_getset},
    {Py_tp_doc, const_cast<char *>("The library's streaming decoder of one container; use kov.Decompressor "
                                   "or kov.open.")},
    {0, nullptr},
};

PyType_Spec decoder_spec = {"kov._kov.Decoder", sizeof(Decoder), 0, Py_TPFLAGS_DEFAULT, decoder_slots};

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

// Adds a type made from `type_spec` to the module.
bool add_type(PyObject *m, const char *name, PyType_Spec *type_spec) {
    PyObject *type = PyType_FromSpec(type_spec);
    const bool added = type && PyModule_AddObjectRef(m, name, type) == 0;
    Py_XDECREF(type);
    return added;
}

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
        PyModule_AddObjectRef(m, "Header", header_type) != 0 || !add_type(m, "Compressor", &compressor_spec) ||
        !add_type(m, "Decoder", &decoder_spec) ||
        PyModule_AddStringConstant(m, "__version__", kov_version_string()) != 0) {
        Py_CLEAR(kov_error);
        Py_CLEAR(header_type);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
