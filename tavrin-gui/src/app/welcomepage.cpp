/*
 * Builds the start page from two HTML columns and a check box that decides whether the page is
 * shown at start-up. Links inside the client are written as "#name" targets by the HTML helpers
 * and come back through onAnchorClicked, which turns each into a signal or a call to the location
 * model; web addresses are opened by the text browser itself. The check box is read from and
 * written to the settings store only when restoreState and saveState are called.
 */
#include "welcomepage.h"

#include "core/webaddresses.h"
#include "debug.h"
#include "kit/textbrowserwidget.h"
#include "locations/locationmodel.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Shared by restoreState and saveState; after a change to either name the stored choice is no
// longer found and the box falls back to checked.
const QString kGroup = QStringLiteral("WelcomePage");
const QString kShowAtStartup = QStringLiteral("showAtStartup");

TextBrowserWidget* makeColumn(const QString& objectName, QWidget* parent)
{
    auto* column = new TextBrowserWidget(parent);
    column->setObjectName(objectName);
    column->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::MinimumExpanding);
    column->setMinimumWidth(300);
    // With both scroll bars off, text beyond the column's size could not be reached, which is why
    // the constructor calls fitToContents once the HTML is set.
    column->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContentsOnFirstShow);
    column->setLineWrapMode(QTextEdit::FixedColumnWidth);
    column->setLineWrapColumnOrWidth(100);
    column->setReadOnly(true);
    column->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Links with a web address go to the system's browser without reaching anchorClicked; the
    // "#name" ones are relative and still arrive there.
    column->setOpenExternalLinks(true);
    return column;
}

// The content goes in as HTML, unescaped, so that it can hold the result of anchor.
QString paragraph(const QString& content)
{
    return QStringLiteral("<p><big>%1</big></p>").arg(content);
}

QString anchor(const QString& target, const QString& text)
{
    // Both values go in with one arg() call: with chained calls, a percent escape such as %2F in
    // the target would be taken for the second place marker. Only the target is escaped; the text
    // is used as HTML.
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), text);
}

// Each "#name" target here and in quickLinksHtml needs a branch with exactly the same text in
// onAnchorClicked, or a click is only logged. The strings use WelcomePage::tr because a free
// function has no translation context of its own.
QString gettingStartedHtml()
{
    return QStringLiteral("<h1>%1</h1>").arg(WelcomePage::tr("Getting Started"))
        + paragraph(WelcomePage::tr("Welcome to Tavrin! Here are a few things to get you going."))
        + QStringLiteral("<h2>%1</h2>").arg(WelcomePage::tr("Location"))
        + paragraph(anchor(QStringLiteral("#locations"), WelcomePage::tr("Set up a place"))
                    + WelcomePage::tr(" to send and receive your files."))
        + QStringLiteral("<h2>%1</h2>").arg(WelcomePage::tr("Create A Transfer"))
        + paragraph(anchor(QStringLiteral("#sendreceive"), WelcomePage::tr("Choose your files"))
                    + WelcomePage::tr(" and their destination."))
        + QStringLiteral("<h2>%1</h2>").arg(WelcomePage::tr("Download Shared Files"))
        + paragraph(anchor(QStringLiteral("#downloadlink"), WelcomePage::tr("Download files"))
                    + WelcomePage::tr(" with a shared link."));
}

QString quickLinksHtml()
{
    return QStringLiteral("<h1>%1</h1>").arg(WelcomePage::tr("Quick Links"))
        + QStringLiteral("<h2>%1</h2>").arg(WelcomePage::tr("Help"))
        + paragraph(anchor(documentationUrl(), WelcomePage::tr("Documentation")))
        + paragraph(anchor(downloadsPageUrl, WelcomePage::tr("Downloads")))
        + paragraph(anchor(supportPageUrl, WelcomePage::tr("Support")))
        + paragraph(anchor(QStringLiteral("#about"), WelcomePage::tr("About")))
        + QStringLiteral("<h2>%1</h2>").arg(WelcomePage::tr("Settings"))
        + paragraph(anchor(QStringLiteral("#settings"), WelcomePage::tr("Change application settings")));
}

// The layout starts without a parent; adding it to the row in the constructor gives it an owner.
QVBoxLayout* makeColumnLayout(const QString& objectName)
{
    auto* layout = new QVBoxLayout;
    layout->setObjectName(objectName);
    layout->setSpacing(0);
    return layout;
}

} // namespace

WelcomePage::WelcomePage(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("WelcomePage"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);

    mColumn1 = makeColumn(QStringLiteral("column1"), this);
    mColumn2 = makeColumn(QStringLiteral("column2"), this);
    mShowWelcomePage = new QCheckBox(tr("Show welcome page at startup"), this);
    mShowWelcomePage->setObjectName(QStringLiteral("showWelcomePage"));
    mShowWelcomePage->setMinimumHeight(40);
    // The constructor does not read the store, so a saveState without an earlier restoreState
    // would write this default.
    mShowWelcomePage->setChecked(true);
    auto* alignment = new QLabel(this);
    alignment->setObjectName(QStringLiteral("label"));
    alignment->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    alignment->setMinimumHeight(40);

    QVBoxLayout* left = makeColumnLayout(QStringLiteral("v_layout_l"));
    left->addStretch();
    left->addWidget(mColumn1);
    left->addSpacing(16);
    left->addWidget(mShowWelcomePage);
    left->addStretch();

    QVBoxLayout* right = makeColumnLayout(QStringLiteral("v_layout_r"));
    right->addStretch();
    right->addWidget(mColumn2);
    right->addSpacing(16);
    right->addWidget(alignment);
    right->addStretch();

    auto* row = new QHBoxLayout;
    row->setObjectName(QStringLiteral("h_layout"));
    row->setSpacing(0);
    // The stretches at both ends keep the pair of columns in the middle as the window widens.
    row->addStretch();
    row->addLayout(left);
    row->addSpacing(80);
    row->addLayout(right);
    row->addStretch();

    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_4"));
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addLayout(row);

    mColumn1->setHtml(gettingStartedHtml());
    mColumn2->setHtml(quickLinksHtml());
    mColumn1->fitToContents();
    mColumn2->fitToContents();

    connect(mColumn1, &QTextBrowser::anchorClicked, this, &WelcomePage::onAnchorClicked);
    connect(mColumn2, &QTextBrowser::anchorClicked, this, &WelcomePage::onAnchorClicked);
}

WelcomePage::~WelcomePage() = default;

void WelcomePage::restoreState()
{
    QSettings settings;
    settings.beginGroup(kGroup);
    // Without a stored value, as on a first run, the box is checked.
    mShowWelcomePage->setChecked(settings.value(kShowAtStartup, true).toBool());
    settings.endGroup();
}

void WelcomePage::saveState() const
{
    QSettings settings;
    // Clears the whole group, so any other key kept under it is lost. It must come before
    // beginGroup, inside which the same name would mean a subgroup of WelcomePage.
    settings.remove(kGroup);
    settings.beginGroup(kGroup);
    settings.setValue(kShowAtStartup, mShowWelcomePage->isChecked());
    settings.endGroup();
}

void WelcomePage::onAnchorClicked(const QUrl& url)
{
    // A link with only a fragment turns back into the same text, "#about" for example, so whole
    // strings can be compared.
    const QString target = url.toString();
    if (target == QLatin1String("#locations")) {
        // Goes straight to the model that TavrinApplication::createServices makes, while the other
        // branches leave the work to whoever is connected to the signals.
        LocationModel::instance()->newLocation();
    } else if (target == QLatin1String("#sendreceive")) {
        emit showPanel(MainPanel::SendReceivePanel);
    } else if (target == QLatin1String("#downloadlink")) {
        emit requestDownloadLink();
    } else if (target == QLatin1String("#about")) {
        emit showAbout();
    } else if (target == QLatin1String("#settings")) {
        emit showApplicationSettings();
    } else {
        ZV_LOG_WARNING("Welcome page link %s not handled.", target.toUtf8().constData());
    }
}
