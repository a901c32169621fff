// The one include of the interpreter's headers. The stable ABI version comes
// from the build (Py_LIMITED_API).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
