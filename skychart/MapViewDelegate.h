// MapViewDelegate: how the widget hosting a sky chart learns what the user picked.
// Called on the main thread, after the chart's selection has changed.
#pragma once

#include "MapEntry.h"

class MapViewDelegate
{
public:
    virtual ~MapViewDelegate() = default;
    // An object was picked with a click or from the search menu; none when the selection
    // was cleared.
    virtual void selectedWithEntry(const MapEntryPtr &entry) = 0;
    // An object was chosen from the search results (after selectedWithEntry).
    virtual void addHistoryWithEntry(const MapEntryPtr &entry) = 0;
};
