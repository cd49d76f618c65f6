/* ombrett._ombrett: the Python module's core, over libombrett's C API. A
 * Context holds an ombrett_ctx; dither_picture takes any buffer (a numpy
 * array, bytes) of pixels and fills a writable one of indices, without the
 * GIL, one call on a context at a time. pack_rows and pack_pages lay any
 * buffer of indices out in rows of bits or in a display controller's pages,
 * into a bytearray of their own, without the GIL too. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include "ombrett.h"

static PyObject *ombrett_error; /* ombrett.Error */

typedef struct {
  PyObject_HEAD ombrett_ctx *ctx;
  PyThread_type_lock lock;
} Context;

static PyObject *raise_code(int code) {
  if (code == OMBRETT_ENOMEM) return PyErr_NoMemory();
  PyErr_SetString(ombrett_error, ombrett_strerror(code));
  return NULL;
}

static int context_init(Context *self, PyObject *args, PyObject *kwargs) {
  static char *keywords[] = {"entries", "match", NULL};
  Py_buffer entries;
  int match = OMBRETT_MATCH_LEVELS;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|i", keywords, &entries, &match)) return -1;
  if (entries.len % 3 != 0) {
    PyBuffer_Release(&entries);
    PyErr_SetString(ombrett_error, ombrett_strerror(OMBRETT_EPALETTE));
    return -1;
  }
  if (self->ctx != NULL) ombrett_ctx_free(self->ctx);
  self->ctx = NULL;
  const int code = ombrett_ctx_new(entries.buf, (size_t)entries.len / 3, match, NULL, &self->ctx);
  PyBuffer_Release(&entries);
  if (code != OMBRETT_OK) {
    raise_code(code);
    return -1;
  }
  if (self->lock == NULL && (self->lock = PyThread_allocate_lock()) == NULL) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

static void context_dealloc(Context *self) {
  ombrett_ctx_free(self->ctx);
  if (self->lock != NULL) PyThread_free_lock(self->lock);
  Py_TYPE(self)->tp_free((PyObject *)self);
}

static int ready(Context *self) {
  if (self->ctx != NULL) return 1;
  PyErr_SetString(PyExc_RuntimeError, "the context was not made");
  return 0;
}

/* Whether `have` bytes hold `rows` rows `stride` bytes apart, the last of
 * `last` bytes, told without a product that could overflow. */
static int holds(Py_ssize_t have, Py_ssize_t rows, Py_ssize_t stride, Py_ssize_t last) {
  if (rows == 0) return 1;
  if (stride < 0 || last > have) return 0;
  return stride == 0 || rows - 1 <= (have - last) / stride;
}

/* The transparency of a call: a colour key where `key` is given (its three
 * bytes), else the transparent entry (-1: none). */
static int set_transparency(ombrett_ctx *ctx, int transparent, int threshold, const char *key, Py_ssize_t key_size) {
  if (key == NULL) return ombrett_set_transparency(ctx, transparent, threshold);
  if (key_size != 3) return OMBRETT_EINVAL;
  return ombrett_set_colour_key(ctx, (const uint8_t *)key, threshold);
}

/* dither_picture(pixels, width, height, stride, channels, out, kind, space,
 * scan, strength, matrix, threads, transparent, alpha_threshold,
 * viewing_ppd, dither_map, plan_size[, colour_key]): the picture's
 * indices into `out`, the threads, the transparency (by the colour key's
 * three bytes where one is given, not None), the viewing distance, error
 * diffusion's map and the size of positional plans set on the context
 * under its lock as well. */
static PyObject *context_dither_picture(Context *self, PyObject *args) {
  Py_buffer pixels, out;
  unsigned int width, height;
  Py_ssize_t stride;
  int channels;
  ombrett_dither_options options;
  int threads, transparent, threshold, viewing_ppd, dither_map, plan_size;
  const char *key = NULL;
  Py_ssize_t key_size = 0;
  if (!ready(self) ||
      !PyArg_ParseTuple(args, "y*IIniw*iiiiiiiiiii|z#", &pixels, &width, &height, &stride, &channels, &out,
                        &options.kind, &options.space, &options.scan, &options.strength, &options.matrix, &threads,
                        &transparent, &threshold, &viewing_ppd, &dither_map, &plan_size, &key, &key_size)) {
    return NULL;
  }
  int code = channels == 3 || channels == 4 ? OMBRETT_EBUFSIZ : OMBRETT_ECHANNELS;
  const int fits = code == OMBRETT_EBUFSIZ && holds(pixels.len, height, stride, (Py_ssize_t)width * channels) &&
                   holds(out.len, height, width, width);
  if (fits) {
    Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(self->lock, WAIT_LOCK);
    code = ombrett_set_threads(self->ctx, threads);
    if (code == OMBRETT_OK) code = set_transparency(self->ctx, transparent, threshold, key, key_size);
    if (code == OMBRETT_OK) code = ombrett_set_viewing_ppd(self->ctx, viewing_ppd);
    if (code == OMBRETT_OK) code = ombrett_set_dither_map(self->ctx, dither_map);
    if (code == OMBRETT_OK) code = ombrett_set_plan_size(self->ctx, plan_size);
    if (code == OMBRETT_OK) {
      code = ombrett_dither_picture(self->ctx, pixels.buf, width, height, (size_t)stride, channels, &options, out.buf);
    }
    PyThread_release_lock(self->lock);
    Py_END_ALLOW_THREADS
  }
  PyBuffer_Release(&pixels);
  PyBuffer_Release(&out);
  if (code != OMBRETT_OK) return raise_code(code);
  Py_RETURN_NONE;
}

static PyMethodDef context_methods[] = {
    {"dither_picture", (PyCFunction)context_dither_picture, METH_VARARGS, "A picture's indices, one a pixel."},
    {NULL, NULL, 0, NULL}};

static PyTypeObject context_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "ombrett._ombrett.Context",
    .tp_basicsize = sizeof(Context),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A palette and a kind of match, as libombrett holds them.",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)context_init,
    .tp_dealloc = (destructor)context_dealloc,
    .tp_methods = context_methods,
};

/* Packed indices: a bytearray of the `size` bytes a layout gives, filled by
 * `pack` without the GIL once `indices` is seen to hold `width` x `height`,
 * back to back. A size of 0 is a layout or a picture the library refuses:
 * asked to pack them into no room, `pack` says which. */
typedef int (*packer)(const void *how, const uint8_t *indices, uint32_t width, uint32_t height, uint8_t *out,
                      size_t out_size);

static PyObject *packed(packer pack, const void *how, Py_buffer *indices, unsigned int width, unsigned int height,
                        size_t size) {
  uint8_t none = 0;
  int code = size == 0 ? pack(how, indices->buf != NULL ? indices->buf : &none, width, height, &none, 0) : OMBRETT_OK;
  if (code == OMBRETT_OK && !holds(indices->len, height, width, width)) code = OMBRETT_EBUFSIZ;
  if (code == OMBRETT_OK && size > (size_t)PY_SSIZE_T_MAX) code = OMBRETT_ENOMEM;
  PyObject *out = code == OMBRETT_OK ? PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)size) : NULL;
  if (out != NULL) {
    uint8_t *bytes = (uint8_t *)PyByteArray_AS_STRING(out);
    Py_BEGIN_ALLOW_THREADS code = pack(how, indices->buf, width, height, bytes, size);
    Py_END_ALLOW_THREADS
  }
  PyBuffer_Release(indices);
  if (code != OMBRETT_OK) {
    Py_XDECREF(out);
    return raise_code(code);
  }
  return out;
}

static int rows_packer(const void *how, const uint8_t *indices, uint32_t width, uint32_t height, uint8_t *out,
                       size_t out_size) {
  return ombrett_pack(how, indices, width, height, out, out_size);
}

static int pages_packer(const void *how, const uint8_t *indices, uint32_t width, uint32_t height, uint8_t *out,
                        size_t out_size) {
  return ombrett_pack_pages(indices, width, height, *(const size_t *)how, out, out_size);
}

/* pack_rows(indices, width, height, bits, lsb_first, row_align): a
 * bytearray of the indices in rows of `bits` an index, as ombrett_pack
 * lays them. */
static PyObject *module_pack_rows(PyObject *self, PyObject *args) {
  (void)self;
  Py_buffer indices;
  unsigned int width, height;
  ombrett_packing packing;
  Py_ssize_t align;
  if (!PyArg_ParseTuple(args, "y*IIiin", &indices, &width, &height, &packing.bits, &packing.lsb_first, &align)) {
    return NULL;
  }
  packing.row_align = (size_t)align; /* a negative one past 65536, refused as such */
  return packed(rows_packer, &packing, &indices, width, height, ombrett_packed_size(&packing, width, height));
}

/* pack_pages(indices, width, height, page_align): a bytearray of the 1-bit
 * indices in a display controller's pages, as ombrett_pack_pages lays them. */
static PyObject *module_pack_pages(PyObject *self, PyObject *args) {
  (void)self;
  Py_buffer indices;
  unsigned int width, height;
  Py_ssize_t align;
  if (!PyArg_ParseTuple(args, "y*IIn", &indices, &width, &height, &align)) return NULL;
  const size_t page_align = (size_t)align;
  return packed(pages_packer, &page_align, &indices, width, height, ombrett_pages_size(width, height, page_align));
}

static PyObject *module_version(PyObject *self, PyObject *unused) {
  (void)self, (void)unused;
  return PyLong_FromUnsignedLong(ombrett_version());
}

static PyMethodDef module_methods[] = {
    {"version", module_version, METH_NOARGS, "libombrett's version number."},
    {"pack_rows", module_pack_rows, METH_VARARGS, "Indices in rows of 1, 2, 4 or 8 bits, a bytearray."},
    {"pack_pages", module_pack_pages, METH_VARARGS, "1-bit indices in a display controller's pages, a bytearray."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, .m_name = "ombrett._ombrett", .m_doc = "libombrett's C API.",
                                    .m_size = -1, .m_methods = module_methods};

PyMODINIT_FUNC PyInit__ombrett(void) {
  if (PyType_Ready(&context_type) < 0) return NULL;
  PyObject *made = PyModule_Create(&module);
  if (made == NULL) return NULL;
  ombrett_error = PyErr_NewException("ombrett.Error", PyExc_ValueError, NULL);
  if (ombrett_error == NULL || PyModule_AddObjectRef(made, "Error", ombrett_error) < 0 ||
      PyModule_AddObjectRef(made, "Context", (PyObject *)&context_type) < 0) {
    Py_DECREF(made);
    return NULL;
  }
  return made;
}
