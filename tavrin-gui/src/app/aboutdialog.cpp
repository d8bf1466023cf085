/*
 * Builds the About box as one rounded panel on a frameless, see-through dialog and runs it in turn
 * with the licences dialog. The constructor fills the panel from top to bottom, puts it into a
 * scrolling frame and takes over that frame's layout. The licences link opens nothing by itself:
 * it sets a flag and hides the box, which ends exec. The loop in showAboutDialog then reads the
 * flag, shows the licences and runs the same box again, until it is closed with the flag clear.
 */
#include "aboutdialog.h"

#include "core/guihelpers.h"
#include "core/version.h"
#include "core/webaddresses.h"
#include "darkstyle.h"
#include "kit/darkenguard.h"
#include "kit/dialogbanner.h"
#include "kit/scrollablepropertywidget.h"
#include "softwarelicensesdialog.h"
#include "startup.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// The selector names the object "about", so the border and the background image apply to the panel
// alone and not to the labels inside it. The constructor must give the panel exactly this object
// name. Colours come from the palette and so follow the current theme.
const QString aboutPanelStyleSheet = QStringLiteral(
    "QWidget#about {\n"
    "    background: palette(base);\n"
    "    border: 1px solid palette(shadow);\n"
    "    border-radius:12px;\n"
    "    image: url(:/application/logo-about.svg);\n"
    "    image-position: center right;\n"
    "}\n");

QLabel* centredLabel(const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// With openExternal true, Qt hands a clicked address to the desktop's browser and linkActivated is
// not emitted. With false, the click arrives as linkActivated and the owner of the label has to
// act on it.
void makeLinkLabel(QLabel* label, bool openExternal)
{
    label->setOpenExternalLinks(openExternal);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse
                                   | Qt::LinksAccessibleByKeyboard);
}


} // namespace

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutDialog"));
    setWindowTitle(QStringLiteral("Tavrin"));
    setModal(true);
    // Without a frame there is no title bar to close the box with, hence the close button made
    // below; Escape works too, as in any QDialog. The translucent background is what lets the area
    // outside the panel's 12-pixel corners show through.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizeGripEnabled(false);
    setStyleSheet(QStringLiteral("background:transparent;"));

    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("about"));
    section->setStyleSheet(aboutPanelStyleSheet);
    auto* column = new QVBoxLayout(section);
    column->setObjectName(QStringLiteral("verticalLayout_2"));
    column->setSpacing(0);
    column->setContentsMargins(0, 8, 0, 8);

    auto* closeRow = new QHBoxLayout;
    closeRow->setObjectName(QStringLiteral("closeButtonLayout"));
    closeRow->setSpacing(0);
    closeRow->addStretch();
    auto* closeButton = new QToolButton(section);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setIconSize(QSize(20, 20));
    closeButton->setStyleSheet(zv::toolButtonStyle(QStringLiteral(":zv/svg/close")));
    closeButton->setAutoRaise(true);
    closeRow->addWidget(closeButton);
    closeRow->addSpacing(16);
    column->addLayout(closeRow);

    auto* logoWidget = new QWidget(section);
    logoWidget->setObjectName(QStringLiteral("logoWidget"));
    auto* logoRow = new QHBoxLayout(logoWidget);
    logoRow->setObjectName(QStringLiteral("horizontalLayout_2"));
    logoRow->setSpacing(0);
    logoRow->setContentsMargins(0, 0, 0, 24);
    logoRow->addStretch();
    // A tool button serves as a holder that draws the SVG icon at 192 by 24; its click is
    // connected to nothing. The stretches on both sides keep it centred.
    auto* logo = new QToolButton(logoWidget);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setStyleSheet(QStringLiteral("border: none; background-color: transparent;"));
    logo->setIconSize(QSize(192, 24));
    logo->setIcon(QIcon(QStringLiteral(":/application/tavrin.svg")));
    logoRow->addWidget(logo);
    logoRow->addStretch();
    column->addWidget(logoWidget);

    QLabel* version = centredLabel(QStringLiteral("version"), section);
    QLabel* build = centredLabel(QStringLiteral("build"), section);
    for (QLabel* label : {version, build}) {
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        label->setMinimumHeight(24);
        column->addWidget(label);
    }
    column->addSpacing(16);

    QLabel* web = centredLabel(QStringLiteral("web"), section);
    makeLinkLabel(web, true);
    column->addWidget(web);
    QLabel* licenses = centredLabel(QStringLiteral("licenses"), section);
    makeLinkLabel(licenses, false);
    column->addWidget(licenses);
    column->addSpacing(24);

    QLabel* notice = centredLabel(QStringLiteral("notice"), section);
    column->addWidget(notice);
    column->addStretch();

    version->setText(QStringLiteral("<big>%1 %2</b> (%3)</big>")
                         .arg(tr("Version"), versionString())
                         .arg(kClientRevision));
    build->setText(QStringLiteral("%1").arg(buildTimeText()));
    web->setText(QStringLiteral("<a href=%1>%2</a>").arg(supportPageUrl, tr("Documentation and Support")));
    // The address "link" is only a placeholder that makes the text clickable; the handler below
    // ignores which link was activated.
    licenses->setText(QStringLiteral("<a href=link>%1</a>").arg(tr("Software Licenses")));
    notice->setText(tr("Copyright \u00a9 Pellorin. All rights reserved."));

    auto* frame = new ScrollablePropertyWidget(QString(), this);
    frame->banner()->hide();
    frame->contentLayout()->addWidget(section);
    frame->finishScroll();
    frame->transferLayout(this);

    placeDialog(this, parent, QSize(346, 265));

    connect(closeButton, &QToolButton::clicked, this, &QDialog::accept);
    // Hiding a QDialog ends its exec, just as accept does for the close button. The flag is the
    // only thing that tells the two endings apart.
    connect(licenses, &QLabel::linkActivated, this, [this] {
        mShowLicenses = true;
        hide();
    });
}

AboutDialog::~AboutDialog() = default;

void showAboutDialog(QWidget* parent)
{
    // Declared before the dialog and so destroyed after it: the darkening lasts through each
    // change between the two dialogs.
    DarkenGuard darken;
    AboutDialog about(parent);
    about.exec();
    while (about.showLicenses()) {
        // Cleared before the box runs again; otherwise closing it would bring the licences back
        // without end.
        about.clearShowLicenses();
        {
            // The inner block destroys the licences dialog before the About box, its parent, is
            // shown again.
            SoftwareLicensesDialog licenses(&about);
            licenses.exec();
        }
        about.exec();
    }
}
