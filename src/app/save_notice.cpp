/*
 * Shows the project session's save problem in a strip with a Save As button. Every change of the
 * session calls refresh. Refresh shows the strip only while saveProblem() is non-empty, and puts
 * the problem after a fixed sentence.
 */
#include "app/save_notice.h"

#include "editor/theme.h"
#include "project/project_session.h"
#include "project/project_store.h"
#include "widgets/shell_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace vellora {

SaveNotice::SaveNotice(ProjectSession &session, ProjectStore &store, QWidget *parent)
    : QFrame(parent), m_session(session)
{
    setObjectName(QStringLiteral("saveNotice"));
    setAutoFillBackground(true);
    setPalette(Theme::lightStripPalette(palette(), Theme::Palette::cutSoft));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("saveNoticeText"));
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(m_text, 1);
    m_saveAs = new QPushButton(QStringLiteral("Save As…"), this);
    m_saveAs->setObjectName(QStringLiteral("saveNoticeSaveAs"));
    ringOnFocus(m_saveAs);
    row->addWidget(m_saveAs);

    // The store is the connection's context, so the connection ends if the store is destroyed
    // first.
    connect(m_saveAs, &QPushButton::clicked, &store, [&store] { store.saveProjectAs(); });
    connect(&session, &StatePart::changed, this, &SaveNotice::refresh);
    // Run once here so the strip starts hidden or shown to match the session before any change
    // arrives.
    refresh();
}

QString SaveNotice::text() const
{
    return m_text->text();
}

void SaveNotice::refresh()
{
    const QString &problem = m_session.saveProblem();
    if (!problem.isEmpty())
        m_text->setText(QStringLiteral("Your changes are not saved. ") + problem);
    // When the problem clears, the old text stays in the label but the strip is hidden.
    setVisible(!problem.isEmpty());
}

} // namespace vellora
