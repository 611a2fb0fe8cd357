// The reading side of a dashboard workspace: the stored names of its pinned widgets with
// their column breaks and colours, held to what one workspace shows. A settings file
// written by hand or by another program can list any number of names, and building a
// widget for each would hold the start for as long as that takes.
#pragma once

#include <QVariantList>

// The dashboard's workspaces, numbered 1 to kWorkspaceCount: one toolbar button, one
// stored title and one list of pinned widgets each.
inline constexpr int kWorkspaceCount = 8;

struct PinnedWorkspace
{
    // A workspace shows at most this many widgets: far more than fit on any screen,
    // and few enough to be built in well under a second.
    static constexpr qsizetype kMaxWidgets = 1000;

    QVariantList names;
    QVariantList breaks;
    QVariantList colours;
    qsizetype dropped = 0; // names beyond kMaxWidgets, not read

    // Any thread: the store's "workspace_", "workspace_breaks_" and "workspace_colours_"
    // arrays of workspace n, each cut to kMaxWidgets entries.
    static PinnedWorkspace read(qint64 n);
};
