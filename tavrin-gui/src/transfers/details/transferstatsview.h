#pragma once

#include "detailstreeviewbase.h"

// The statistics table of the details' summary page.
class TransferStatsView final : public DetailsTreeViewBase
{
    Q_OBJECT

public:
    using DetailsTreeViewBase::DetailsTreeViewBase;
};
