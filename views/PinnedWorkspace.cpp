/*
 * Reads workspace n's three stored arrays under numbered keys. Each array is cut to kMaxWidgets
 * entries, and the names cut off are counted.
 */
#include "PinnedWorkspace.h"

#include "Defaults.h"

#include <algorithm>

PinnedWorkspace PinnedWorkspace::read(qint64 n)
{
    const QString number = QString::number(n);
    PinnedWorkspace workspace;
    workspace.names = arrayDefault(QStringLiteral("workspace_") + number, {});
    workspace.breaks = arrayDefault(QStringLiteral("workspace_breaks_") + number, {});
    workspace.colours = arrayDefault(QStringLiteral("workspace_colours_") + number, {});
    // With 1200 names, dropped is 200; with 600, max(0, −400) gives 0, and mid returns the whole
    // list.
    workspace.dropped = std::max<qsizetype>(0, workspace.names.size() - kMaxWidgets);
    workspace.names = workspace.names.mid(0, kMaxWidgets);
    workspace.breaks = workspace.breaks.mid(0, kMaxWidgets);
    workspace.colours = workspace.colours.mid(0, kMaxWidgets);
    return workspace;
}
