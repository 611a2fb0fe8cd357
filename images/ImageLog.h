// The logging category of the image code: every refused file logs its reason here.
#pragma once

#include <QLoggingCategory>

namespace images {
Q_DECLARE_LOGGING_CATEGORY(lcImages)
} // namespace images
