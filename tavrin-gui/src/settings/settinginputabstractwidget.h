#pragma once

#include <QVariant>
#include <QWidget>

// The base of the settings' input widgets: built once by init(), read and written as
// a QVariant so that forms can treat every kind of setting alike.
class SettingInputAbstractWidget : public QWidget
{
    Q_OBJECT

public:
    explicit SettingInputAbstractWidget(QWidget* parent = nullptr);
    ~SettingInputAbstractWidget() override;

    virtual void init() = 0;
    virtual QVariant data() const = 0;
    virtual void setData(const QVariant& value) = 0;

signals:
    void dataChanged();
};
