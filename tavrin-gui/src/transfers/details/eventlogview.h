#pragma once

#include "detailstreeviewbase.h"

// The shown transfer's event log.
class EventLogView final : public DetailsTreeViewBase
{
    Q_OBJECT

public:
    using DetailsTreeViewBase::DetailsTreeViewBase;
};
