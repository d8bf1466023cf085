#pragma once

#include <QColor>
#include <QPalette>
#include <QProxyStyle>
#include <QString>

#include <string>

namespace zv {

// The user's font-size choice: 0 Small, 1 Medium, 2 Large. Start-up sets it from
// `theme/fontSize` before the first style is made; any other value reads as Small.
extern int fontSizeIndex;

// The application-wide style: "fusion" with a dark palette, the client's style sheet
// and a few icon and behaviour tweaks.
class DarkStyle final : public QProxyStyle
{
public:
    DarkStyle();
    ~DarkStyle() override;

    QPalette standardPalette() const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    QIcon standardIcon(StandardPixmap pixmap, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;

    // The processed global style sheet, for QApplication::setStyleSheet.
    const QString& styleSheet() const { return mStyleSheet; }

private:
    QString mStyleSheet;
};

// Builds the shared dark palette once per process.
void buildDarkPalette();
const QPalette& darkPalette();

// The unprocessed application style sheet (written with $ variables).
const QString& globalStyleSheet();

// The named colour, opaque; black for an unknown name.
QColor styleColor(const std::string& name);

// Point size of a nominal (96 dpi pixel) size under the current font-size choice.
double fontPointSize(double nominal);

// Replaces $FONT_SIZE_n, $UI_n, $ACCENT_n and $FONT_WEIGHT_NORMAL.
QString processStyleSheet(const QString& sheet);

// A borderless tool button showing `image`, its "-hover" and "-pressed" variants.
QString toolButtonStyle(const QString& image);

// An underlined link in ui_2. `text` is inserted as given: callers pass markup.
QString linkHtml(const QString& href, const QString& text);

} // namespace zv
