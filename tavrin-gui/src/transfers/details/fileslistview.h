#pragma once

#include "detailstreeviewbase.h"

// The files of the shown transfer's manifest.
class FilesListView final : public DetailsTreeViewBase
{
    Q_OBJECT

public:
    using DetailsTreeViewBase::DetailsTreeViewBase;
};
