#pragma once

#include <QVariant>
#include <QWidget>

class QLabel;
class QStackedWidget;

// One labelled editor of a setting value with a validity indicator under it: "OK" in
// green, or a hint in orange. A subclass makes the editor (createWidget) and decides
// validity; the host constructs it, then calls init() once.
class SettingInputAbstractWidget : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingInputAbstractWidget)

public:
    static const QString validLabelStyle;
    static const QString invalidLabelStyle;

    explicit SettingInputAbstractWidget(QWidget* parent = nullptr);
    ~SettingInputAbstractWidget() override;

    // Builds the frame around the editor and checks the value once.
    void init();

    virtual QVariant data() const = 0;
    virtual void setData(const QVariant& value) = 0;

    // Shows "OK" or the hint; accepted() tells whether the value may be used (an
    // invalid value only counts against a mandatory setting).
    void setValid(bool valid);
    void setInvalidText(const QString& text);
    bool isValid() const { return valid; }

public slots:
    // Checks the current value again.
    virtual void validate() = 0;
    // Decides validity from a validator's verdict and calls setValid.
    virtual void applyValidation(bool acceptable) = 0;

signals:
    void accepted(bool accepted);

protected:
    // Makes the editor; called once, by init.
    virtual QWidget* createWidget() = 0;

    QLabel* titleLabel = nullptr;
    QWidget* editor = nullptr;
    QStackedWidget* indicator = nullptr;
    QLabel* invalidLabel = nullptr;
    QLabel* okLabel = nullptr;
    bool mandatory = false;
    bool valid = false;
};
