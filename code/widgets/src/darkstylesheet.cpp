// The application style sheet. Written with the $ variables of processStyleSheet so
// that colours follow the colour table and text sizes follow the font-size choice.
#include "darkstyle.h"

namespace zv {

// Hands out the template, not a finished sheet: Qt cannot parse the $ variables, so the text has
// to pass through processStyleSheet() first, as the DarkStyle constructor does. Two kinds of
// colour reference are mixed in it. $UI_n and $ACCENT_n are replaced by fixed "#rrggbb" text from
// the colour table, while palette(...) is left for Qt, which looks it up in the widget's palette.
// A new rule may use only the sizes and colour numbers that processStyleSheet() replaces; any
// other $ name would reach Qt's parser as it stands.
const QString& globalStyleSheet()
{
    // Among rules of equal specificity the later one wins, so order matters: :pressed stands after
    // :hover, and :focus after both, which is why :focus:hover needs its own rule to bring the
    // accent border back. Some sizes depend on each other. A slider handle of 10px on a groove of
    // 4px needs margins of -3px to stick out evenly, since (10 - 4) / 2 = 3, and a scroll bar of
    // 10px with margins of 3px leaves a handle of 4px, rounded by a radius of 2px. The frameShape
    // "5" rule lifts the height limit that the rule before it sets for both shapes.
    static const QString sheet = QStringLiteral(R"CSS(
* {
    font-family: Roboto;
    $FONT_WEIGHT_NORMAL;
    $FONT_SIZE_12;
}

QCheckBox, QRadioButton, QComboBox, QComboBox QAbstractItemView, QMenu, QDockWidget,
QLabel, QLineEdit, QPushButton, QSpinBox, QDoubleSpinBox, QTabBar {
    $FONT_SIZE_14;
}
QTextEdit, QPlainTextEdit, QTextBrowser, QToolTip {
    $FONT_SIZE_12;
}

QToolTip {
    color: palette(tool-tip-text);
    background-color: palette(tool-tip-base);
    border: 1px solid palette(mid);
    padding: 4px;
}
/* The tray balloon Qt draws itself where the desktop has no notification service:
   it paints its pale yellow by its own palette, which the labels' dark-style text
   colour would be unreadable on. */
QBalloonTip {
    background-color: $UI_8;
}
QBalloonTip QLabel {
    color: $UI_1;
}
QBalloonTip QPushButton {
    background: transparent;
    border: none;
    padding: 0px;
    min-width: 0px;
}

/* Push buttons */
QPushButton {
    color: palette(button-text);
    background-color: palette(button);
    border: 1px solid palette(dark);
    padding: 7px 17px;
    min-width: 60px;
}
QPushButton:hover {
    color: $ACCENT_1;
    border-color: $ACCENT_1;
}
QPushButton:pressed, QPushButton:checked {
    color: $ACCENT_2;
    border-color: $ACCENT_2;
}
QPushButton:focus, QPushButton:default {
    border-color: $UI_4;
}
QPushButton:focus:hover, QPushButton:default:hover {
    border-color: $ACCENT_1;
}
QPushButton:disabled {
    color: $UI_5;
    border-color: palette(dark);
}

/* Tool buttons */
QToolButton {
    color: palette(button-text);
    background: transparent;
    border: none;
    padding: 2px;
}
QToolButton:hover {
    color: $ACCENT_1;
    border-color: $ACCENT_1;
}
QToolButton:pressed, QToolButton:checked {
    color: $ACCENT_2;
    border-color: $ACCENT_2;
}
QToolButton:disabled {
    color: $UI_5;
}

/* Combo boxes */
QComboBox {
    color: palette(text);
    background-color: palette(base);
    border: 1px solid palette(dark);
    padding: 7px 17px 7px 7px;
}
QComboBox:hover {
    color: $ACCENT_1;
    border-color: $ACCENT_1;
}
QComboBox:disabled {
    color: $UI_5;
}
QComboBox::drop-down {
    border: none;
    width: 24px;
}
QComboBox::down-arrow {
    image: url(:zv/svg/combobox-expand);
    width: 12px;
    height: 12px;
}
QComboBox QAbstractItemView {
    background-color: palette(base);
    border: 1px solid palette(dark);
    selection-background-color: palette(highlight);
    outline: none;
}

/* Line edits: a line under the text, no box */
QLineEdit {
    color: palette(text);
    background: transparent;
    border: none;
    border-bottom: 2px solid palette(text);
    padding: 4px 0px;
    selection-background-color: palette(highlight);
}
QLineEdit:disabled {
    color: $UI_5;
    border-bottom-color: $UI_5;
}

/* Spin boxes */
QSpinBox, QDoubleSpinBox {
    color: palette(text);
    background: transparent;
    border: 1px solid palette(dark);
    padding: 4px;
}
QSpinBox::up-button, QDoubleSpinBox::up-button {
    subcontrol-origin: border;
    subcontrol-position: top right;
    border: none;
    width: 16px;
    image: url(:zv/svg/up);
}
QSpinBox::up-button:hover, QDoubleSpinBox::up-button:hover { image: url(:zv/svg/up-hover); }
QSpinBox::up-button:pressed, QDoubleSpinBox::up-button:pressed { image: url(:zv/svg/up-pressed); }
QSpinBox::down-button, QDoubleSpinBox::down-button {
    subcontrol-origin: border;
    subcontrol-position: bottom right;
    border: none;
    width: 16px;
    image: url(:zv/svg/down);
}
QSpinBox::down-button:hover, QDoubleSpinBox::down-button:hover { image: url(:zv/svg/down-hover); }
QSpinBox::down-button:pressed, QDoubleSpinBox::down-button:pressed { image: url(:zv/svg/down-pressed); }
QSpinBox::up-arrow, QSpinBox::down-arrow, QDoubleSpinBox::up-arrow, QDoubleSpinBox::down-arrow {
    image: none;
}

/* Check boxes are drawn as switches */
QCheckBox {
    spacing: 8px;
}
QCheckBox::indicator {
    width: 32px;
    height: 18px;
}
QCheckBox::indicator:checked { image: url(:zv/svg/switch-on); }
QCheckBox::indicator:checked:hover { image: url(:zv/svg/switch-on-hover); }
QCheckBox::indicator:checked:disabled { image: url(:zv/png/switch-on-disabled.png); }
QCheckBox::indicator:unchecked { image: url(:zv/svg/switch-off); }
QCheckBox::indicator:unchecked:hover { image: url(:zv/svg/switch-off-hover); }
QCheckBox::indicator:unchecked:disabled { image: url(:zv/png/switch-off-disabled.png); }
QCheckBox:disabled, QRadioButton:disabled {
    color: $UI_5;
}

QRadioButton {
    spacing: 8px;
}
QRadioButton::indicator {
    width: 18px;
    height: 18px;
}
QRadioButton::indicator:checked { image: url(:zv/svg/radiobutton-checked); }
QRadioButton::indicator:checked:hover { image: url(:zv/svg/radiobutton-checked-hover); }
QRadioButton::indicator:unchecked { image: url(:zv/svg/radiobutton-unchecked); }
QRadioButton::indicator:unchecked:hover { image: url(:zv/svg/radiobutton-unchecked-hover); }

/* Item views */
QAbstractItemView {
    background-color: palette(base);
    alternate-background-color: palette(alternate-base);
    border: none;
    outline: none;
    selection-background-color: palette(highlight);
    selection-color: palette(highlighted-text);
}
QAbstractItemView::item {
    border: none;
    border-bottom: 1px solid palette(dark);
    padding: 7px;
}
QAbstractItemView::item:selected {
    background-color: palette(highlight);
}
QTreeView::branch:has-children:closed {
    image: url(:zv/svg/item-expand);
}
QTreeView::branch:has-children:open {
    image: url(:zv/svg/item-contract);
}
QHeaderView {
    background-color: palette(base);
    border: none;
}
QHeaderView::section {
    color: palette(text);
    background-color: palette(base);
    border: none;
    border-bottom: 1px solid palette(dark);
    padding: 4px 7px;
}
QHeaderView::up-arrow {
    image: url(:zv/png/sort-ascending.png);
    width: 10px;
    height: 10px;
}
QHeaderView::down-arrow {
    image: url(:zv/png/sort-descending.png);
    width: 10px;
    height: 10px;
}
QTableCornerButton::section {
    background-color: palette(base);
    border: none;
}

/* Scroll bars: a thin handle, no arrows */
QScrollBar:vertical {
    background: transparent;
    width: 10px;
    margin: 0px;
}
QScrollBar:horizontal {
    background: transparent;
    height: 10px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background: $ACCENT_5;
    min-height: 20px;
    margin: 0px 3px;
    border-radius: 2px;
}
QScrollBar::handle:horizontal {
    background: $ACCENT_5;
    min-width: 20px;
    margin: 3px 0px;
    border-radius: 2px;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
    border: none;
    background: none;
}
QScrollBar::add-page, QScrollBar::sub-page {
    background: none;
}
QAbstractScrollArea::corner {
    background: transparent;
}

/* Progress bars */
QProgressBar {
    max-height: 6px;
    min-height: 6px;
    background-color: #000000;
    border: none;
    text-align: center;
    color: transparent;
}
QProgressBar::chunk {
    background-color: $UI_3;
}

/* Sliders */
QSlider::groove:horizontal {
    height: 4px;
    background: palette(midlight);
}
QSlider::groove:vertical {
    width: 4px;
    background: palette(midlight);
}
QSlider::handle:horizontal {
    width: 10px;
    height: 10px;
    margin: -3px 0px;
    border-radius: 5px;
    background: $UI_1;
}
QSlider::handle:vertical {
    width: 10px;
    height: 10px;
    margin: 0px -3px;
    border-radius: 5px;
    background: $UI_1;
}

/* Separators and splitters */
QMainWindow::separator {
    width: 7px;
    height: 7px;
    background: palette(shadow);
}
QSplitter::handle {
    background: palette(shadow);
}
QSplitter::handle:horizontal { width: 4px; }
QSplitter::handle:vertical { height: 4px; }
QSplitter::handle:hover {
    background: $ACCENT_1;
}
QSplitter::handle:pressed {
    background: $ACCENT_2;
}
QFrame[frameShape="4"], QFrame[frameShape="5"] {
    border: none;
    background: palette(dark);
    max-height: 1px;
}
QFrame[frameShape="5"] {
    max-height: 16777215px;
    max-width: 1px;
}

QMessageBox QLabel {
    min-width: 300 em;
}

/* Menus */
QMenuBar {
    background-color: palette(window);
    color: palette(window-text);
}
QMenuBar::item:selected {
    color: $ACCENT_1;
    background: transparent;
}
QMenu {
    background-color: palette(base);
    border: 1px solid palette(dark);
    padding: 4px 0px;
}
QMenu::item {
    padding: 6px 24px 6px 16px;
    background: transparent;
}
QMenu::item:selected {
    color: $ACCENT_1;
    background-color: $UI_6;
}
QMenu::item:disabled {
    color: $UI_5;
}
QMenu::separator {
    height: 1px;
    background: palette(dark);
    margin: 4px 8px;
}

/* Tabs */
QTabWidget::pane {
    border: none;
    border-top: 1px solid palette(dark);
}
QTabBar::tab {
    color: palette(text);
    background: transparent;
    border: none;
    padding: 8px 16px;
}
QTabBar::tab:hover {
    color: $ACCENT_1;
}
QTabBar::tab:selected {
    color: $UI_1;
    border-bottom: 2px solid $ACCENT_1;
}

/* Dock widgets */
QDockWidget {
    titlebar-close-icon: url(:zv/svg/close);
    titlebar-normal-icon: url(:zv/svg/happy);
}
QDockWidget::title {
    background: palette(shadow);
    padding: 6px;
}

/* Calendar */
QCalendarWidget QToolButton#qt_calendar_prevmonth {
    qproperty-icon: url(:zv/svg/previous);
}
QCalendarWidget QToolButton#qt_calendar_nextmonth {
    qproperty-icon: url(:zv/svg/next);
}
QCalendarWidget QAbstractItemView:disabled {
    color: $UI_5;
}
QCalendarWidget QWidget#qt_calendar_navigationbar {
    background-color: palette(shadow);
}

/* Variants chosen by dynamic properties */
QComboBox[compactStyle="true"], QLabel[compactStyle="true"], QLineEdit[compactStyle="true"],
QSpinBox[compactStyle="true"], QAbstractItemView[compactStyle="true"] {
    $FONT_SIZE_12;
    padding: 3px;
}
QLineEdit[compactStyle="true"][borderless="true"] {
    border: none;
}
QLineEdit[inlineStyle="true"] {
    $FONT_SIZE_12;
    border: 1px solid palette(dark);
    padding: 3px;
}
QLineEdit[popupStyle="true"], QComboBox[popupStyle="true"], QToolButton[popupStyle="true"] {
    $FONT_SIZE_12;
    border: 1px solid palette(mid);
    padding: 3px 7px;
}
QLineEdit[popupStyle="true"]:hover, QComboBox[popupStyle="true"]:hover,
QToolButton[popupStyle="true"]:hover {
    border-color: $ACCENT_1;
}
QToolButton[popupStyle="true"] {
    background-color: $UI_6;
}
QComboBox[popupStyle="true"]::down-arrow {
    image: none;
    width: 0px;
}
QComboBox[popupStyle="true"]::drop-down {
    width: 0px;
}
QMenu[contextStyle="true"] {
    $FONT_SIZE_12;
}
QMenu[contextStyle="true"]::item {
    padding: 8px 16px;
}
QPushButton[tabStyle2="true"] {
    background: transparent;
    border: none;
    border-bottom: 2px solid transparent;
    padding: 8px 16px;
}
QPushButton[tabStyle2="true"]:hover {
    color: $ACCENT_1;
}
QPushButton[tabStyle2="true"]:checked {
    color: $UI_1;
    border-bottom: 2px solid $ACCENT_1;
}
QPushButton[firstTabStyle="true"] {
    margin-left: 8px;
}
QPushButton[lastTabStyle="true"] {
    margin-right: 8px;
}
*[comboStyle="true"] {
    padding: 7px 17px 7px 7px;
}
QLabel[countStyle="true"] {
    $FONT_SIZE_11;
}
QLabel[largeStyle="true"] {
    $FONT_SIZE_24;
}
QLabel[bannerStyle="true"] {
    $FONT_SIZE_16;
    background: transparent;
}
QFrame[bannerStyle="true"] {
    background: transparent;
}
QLabel[compactBannerStyle="true"] {
    $FONT_SIZE_14;
    background: transparent;
}
QTextEdit[logStyle="true"], QPlainTextEdit[logStyle="true"] {
    border: none;
    border-top: 1px solid palette(dark);
    border-bottom: 1px solid palette(dark);
    padding: 8px;
}
QAbstractItemView[dropTarget="true"] {
    border: 2px dashed palette(mid);
    border-radius: 4px;
    background-color: palette(dark);
}
*[dropTarget="true"] {
    background-color: palette(dark);
}
*[scrollablePropertyWidgetStyle="true"] {
    border: 1px solid palette(mid);
}
)CSS");
    // The rules with [name="true"] match dynamic properties that widgets set on themselves. Qt
    // does not restyle a widget when such a property changes, so set it before the widget is first
    // shown or polish the widget again. These rules override only what they name: a line edit with
    // compactStyle gets the smaller font and padding but keeps its bottom line, and borderless as
    // well is needed to remove that. The string is static, so the reference stays valid after the
    // call and later calls return the same object; processStyleSheet() works on a copy and leaves
    // it unchanged.
    return sheet;
}

} // namespace zv
