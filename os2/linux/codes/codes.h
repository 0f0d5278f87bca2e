// Linux errors as OS/2 return codes: the one table every service answers by.
#pragma once

#include "os2/os2.h"

namespace lx {

// What a failed call was doing: one errno means different codes for a read,
// a write or an open.
enum class Op { Open, Read, Write, Flush, Close, Lock, Door, Other };

APIRET CodeFromErrno(int err, Op op);

}  // namespace lx
