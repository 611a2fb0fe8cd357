#include "ImageLog.h"

namespace images {
Q_LOGGING_CATEGORY(lcImages, "ostrax.images")
} // namespace images
