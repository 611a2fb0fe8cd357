// A model delegate for the benchmarks that only counts what the model tells it, so the
// time measured is the model's and the views', not the delegate's. Main thread only.
#pragma once

#include "OSTRAXController.h"

class CountingController : public OSTRAXController
{
public:
    void propertyDefined(const OSTRAX::PropertyPtr &) override { ++defined; }
    void propertyChanged(const OSTRAX::PropertyPtr &) override { ++changed; }
    int defined = 0;
    int changed = 0;
};
