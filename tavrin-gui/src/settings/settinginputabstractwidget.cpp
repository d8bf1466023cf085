/*
 * Passes the parent to QWidget; building is left to init.
 */
#include "settinginputabstractwidget.h"

SettingInputAbstractWidget::SettingInputAbstractWidget(QWidget* parent)
    : QWidget(parent)
{
}

SettingInputAbstractWidget::~SettingInputAbstractWidget() = default;
