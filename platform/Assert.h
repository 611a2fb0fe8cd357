// SOFT_ASSERT: "a bug, but keep running". Logs the failed condition with its place and
// runs the recovery action; never aborts, because a night's imaging must not end on it.
#pragma once

#include <QtGlobal>

#define SOFT_ASSERT(cond, action)                                                        \
    if (Q_LIKELY(cond)) {                                                                \
    } else {                                                                             \
        qWarning("SOFT ASSERT: \"%s\" in %s:%d", #cond, __FILE__, __LINE__);             \
        action;                                                                          \
    }                                                                                    \
    do {                                                                                 \
    } while (false)
