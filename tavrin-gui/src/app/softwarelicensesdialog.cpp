/*
 * Builds a modal two-pane dialog and fills its tree with two branches, one per source of licences.
 * A child row stores just a component name and its source, while the text itself is looked up when
 * the row becomes current. The constructor fills the tree, connects the selection signal and then
 * selects a row, so the first text arrives through the same slot as later ones.
 */
#include "softwarelicensesdialog.h"

#include "api/localserver.h"
#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "kit/scrollablepropertywidget.h"

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <string>

SoftwareLicensesDialog::SoftwareLicensesDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("SoftwareLicensesDialog"));
    setWindowTitle(tr("Software Licenses"));
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // A frameless window has no border to drag, so the grip offers a way to resize it.
    setSizeGripEnabled(true);

    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("LicenseSection"));
    auto* column = new QVBoxLayout(section);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(16, 0, 16, 16);

    auto* splitter = new QSplitter(Qt::Horizontal, section);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setHandleWidth(4);
    splitter->setChildrenCollapsible(false);

    mTree = new QTreeWidget(splitter);
    mTree->setObjectName(QStringLiteral("licenseTree"));
    mTree->setIndentation(16);
    mTree->setUniformRowHeights(true);
    mTree->setAnimated(true);
    mTree->setAllColumnsShowFocus(true);
    mTree->setColumnCount(1);
    mTree->setHeaderLabel(QStringLiteral("1"));
    mTree->header()->setVisible(false);

    mText = new QPlainTextEdit(splitter);
    mText->setObjectName(QStringLiteral("licenseText"));
    mText->setReadOnly(true);
    mText->setUndoRedoEnabled(false);
    // Licence texts keep their own line breaks; a long line scrolls sideways.
    mText->setLineWrapMode(QPlainTextEdit::NoWrap);
    mText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    splitter->addWidget(mTree);
    splitter->addWidget(mText);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 2);
    column->addWidget(splitter);

    auto* frame = new ScrollablePropertyWidget(tr("Software Licenses"), this);
    frame->contentLayout()->addWidget(section);
    frame->finishScroll();
    frame->transferLayout(this);

    placeDialog(this, parent, QSize(700, 450));

    auto* client = new QTreeWidgetItem(mTree, QStringList(tr("Client")));
    auto* server = new QTreeWidgetItem(mTree, QStringList(tr("Server")));
    const QMap<QString, QString>& clientLicenses = thirdPartyLicenses();
    // QMap iterates in key order, so the client rows come out sorted by name.
    for (auto it = clientLicenses.constBegin(); it != clientLicenses.constEnd(); ++it) {
        auto* item = new QTreeWidgetItem(client, QStringList(it.key()));
        // A name may occur in both branches, so the row records which list to search.
        item->setData(0, Qt::UserRole, ClientSource);
    }
    // With no server instance the Server branch stays, without children.
    if (const LocalServer* local = LocalServer::instanceOrNull()) {
        for (const auto& entry : local->licenses()) {
            auto* item = new QTreeWidgetItem(server, QStringList(QString::fromStdString(entry.first)));
            item->setData(0, Qt::UserRole, ServerSource);
        }
    }
    client->setExpanded(true);
    server->setExpanded(true);

    connect(frame, &ScrollablePropertyWidget::close, this, &QDialog::accept);
    connect(mTree, &QTreeWidget::currentItemChanged, this, &SoftwareLicensesDialog::onCurrentItemChanged);

    // Must follow the connect above, or this first selection would leave the text pane empty.
    if (client->childCount() > 0)
        mTree->setCurrentItem(client->child(0));
}

SoftwareLicensesDialog::~SoftwareLicensesDialog() = default;

void SoftwareLicensesDialog::onCurrentItemChanged(QTreeWidgetItem* current)
{
    // Branch rows have no parent and carry no source; toInt() would give 0 for them, which equals
    // ClientSource. Leaving here keeps the text shown before.
    if (!current || !current->parent())
        return;
    const QString name = current->text(0);
    if (current->data(0, Qt::UserRole).toInt() == ClientSource) {
        const QMap<QString, QString>& licenses = thirdPartyLicenses();
        const auto it = licenses.constFind(name);
        if (it != licenses.constEnd())
            mText->setPlainText(*it);
        return;
    }
    // Asked for again at each selection, since the instance may be gone since the tree was filled.
    // In that case, or when the name is no longer listed, the previous text stays.
    const LocalServer* local = LocalServer::instanceOrNull();
    if (!local)
        return;
    const auto it = local->licenses().find(name.toStdString());
    if (it != local->licenses().end())
        mText->setPlainText(QString::fromStdString(it->second));
}
