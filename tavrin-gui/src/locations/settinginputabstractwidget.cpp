/*
 * Provides the frame shared by settings inputs: a hidden title, the subclass's editor and a line
 * showing either OK or an error text. Construction is in two steps because createWidget() is
 * virtual and cannot reach the subclass from the base constructor, so init() must be called once
 * the object is complete.
 */
#include "settinginputabstractwidget.h"

#include "debug.h"

#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The values double as the insertion indexes of the stacked pages in init().
enum IndicatorPage { InvalidPage = 0, OkPage = 1 };

} // namespace

const QString SettingInputAbstractWidget::validLabelStyle = QStringLiteral("QLabel { color: green; }");
const QString SettingInputAbstractWidget::invalidLabelStyle = QStringLiteral("QLabel { color: orange; }");

SettingInputAbstractWidget::SettingInputAbstractWidget(QWidget* parent)
    : QWidget(parent)
{
}

SettingInputAbstractWidget::~SettingInputAbstractWidget() = default;

void SettingInputAbstractWidget::init()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    titleLabel = new QLabel(this);
    titleLabel->hide();
    invalidLabel = new QLabel;
    okLabel = new QLabel(tr("OK"));
    for (QLabel* label : {invalidLabel, okLabel})
        label->setProperty("compactStyle", true);
    okLabel->setStyleSheet(validLabelStyle);
    invalidLabel->setStyleSheet(invalidLabelStyle);
    indicator = new QStackedWidget(this);
    indicator->insertWidget(InvalidPage, invalidLabel);
    indicator->insertWidget(OkPage, okLabel);
    indicator->setCurrentIndex(InvalidPage);

    // The labels already exist here, so createWidget() may call setInvalidText().
    editor = createWidget();

    layout->addWidget(titleLabel, 0);
    layout->addWidget(editor, 1);
    layout->addSpacing(3);
    layout->addWidget(indicator, 0);

    validate();
}

void SettingInputAbstractWidget::setValid(bool isValid)
{
    ZV_FATAL_MSG(indicator, "call init() first (%s)", "setValid");
    indicator->setCurrentIndex(isValid ? OkPage : InvalidPage);
    valid = isValid;
    // An optional input reports acceptance even when invalid, while valid keeps the actual result.
    emit accepted(isValid || !mandatory);
}

void SettingInputAbstractWidget::setInvalidText(const QString& text)
{
    ZV_FATAL_MSG(invalidLabel, "call init() first (%s)", "setInvalidText");
    invalidLabel->setText(text);
}
