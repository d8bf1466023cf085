#pragma once

#include "detailstreeviewbase.h"
#include "eventlogmodel.h"

// The shown transfer's event log. Its details column holds rich text.
class EventLogView final : public DetailsTreeViewBase
{
    Q_OBJECT

public:
    explicit EventLogView(QWidget* parent = nullptr)
        : DetailsTreeViewBase(parent)
    {
        setRichTextColumn(EventLogModel::DetailsColumn);
    }
};
