/*
 * Shows one row per running media export and decides whether closing the window must wait for
 * them. The view rebuilds on every mediaExportsChanged signal, reusing existing rows so a progress
 * report only updates the label and bar. holdsClose is called when the window closes: while an
 * export runs, it presents an alert and either stops the exports or stores the close callback in
 * m_closeWhenDone. The change handler runs that stored callback once no export is left, and
 * mediaExportEnded clears it when an export ends without writing its file. m_asking and
 * m_closeApproved keep repeated close attempts from stacking alerts.
 */
#include "app/export_progress_view.h"

#include "editor/theme.h"
#include "platform/desktop_services.h"
#include "project/export_service.h"
#include "widgets/shell_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace vellora {

ExportProgressView::ExportProgressView(ExportService &exports,
                                       DesktopServices &desktop,
                                       QWidget *parent)
    : QWidget(parent), m_exports(exports), m_desktop(desktop)
{
    setObjectName(QStringLiteral("exportProgress"));
    // The strip lies over the light transcript column: its own light ground, dark text.
    setAutoFillBackground(true);
    setPalette(Theme::lightStripPalette(palette(), Theme::Palette::accentSoft));
    auto *strip = new QVBoxLayout(this);
    strip->setContentsMargins(12, 6, 12, 6);
    strip->setSpacing(4);
    // After "Quit When Done" the window stays until the exports end: it says why it is still
    // there.
    m_quitNotice = new QLabel(this);
    m_quitNotice->setObjectName(QStringLiteral("exportQuitWhenDone"));
    m_quitNotice->hide();
    strip->addWidget(m_quitNotice);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(4);
    strip->addLayout(m_rows);
    // A window waiting to close stays open when an export ends without its file: the user
    // reads why before deciding again.
    connect(&m_exports, &ExportService::mediaExportEnded, this, [this](bool written) {
        if (!written)
            m_closeWhenDone = {};
    });
    // rebuild runs first, so the strip is already hidden when the stored close runs. std::exchange
    // empties the member before calling it, so the close runs at most once even if calling it
    // fires another change.
    connect(&m_exports, &ExportService::mediaExportsChanged, this, [this] {
        rebuild();
        if (!m_exports.isExportingMedia() && m_closeWhenDone)
            std::exchange(m_closeWhenDone, {})();
    });
    rebuild();
}

void ExportProgressView::rebuild()
{
    const QList<ExportService::MediaExport> running = m_exports.mediaExports();
    // One row per export; rows are reused so that a progress report only moves the bar.
    while (m_rows->count() > running.size()) {
        QLayoutItem *item = m_rows->takeAt(m_rows->count() - 1);
        delete item->widget();
        delete item;
    }
    // New rows are built empty; the loop below fills every row, old or new, from the current list.
    while (m_rows->count() < running.size()) {
        auto *row = new QWidget(this);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto *label = new QLabel(row);
        label->setObjectName(QStringLiteral("exportLabel"));
        auto *bar = new QProgressBar(row);
        bar->setObjectName(QStringLiteral("exportBar"));
        // The bar works in thousandths, finer than the label's whole percent.
        bar->setRange(0, 1000);
        bar->setTextVisible(false);
        auto *stop = new QPushButton(QStringLiteral("Stop"), row);
        stop->setObjectName(QStringLiteral("exportStop"));
        ringOnFocus(stop);
        line->addWidget(label);
        line->addWidget(bar, 1);
        line->addWidget(stop);
        m_rows->addWidget(row);
    }
    for (qsizetype i = 0; i < running.size(); ++i) {
        const ExportService::MediaExport &each = running[i];
        QWidget *row = m_rows->itemAt(static_cast<int>(i))->widget();
        // The label rounds down and the bar rounds to nearest: a fraction of 0.4567 reads 45% in
        // the label while the bar is set to 457 of 1000.
        const int percent = static_cast<int>(std::floor(each.fraction * 100));
        row->findChild<QLabel *>(QStringLiteral("exportLabel"))
            ->setText(
                QStringLiteral("Exporting \u201c%1\u201d\u2026 %2%").arg(each.name).arg(percent));
        row->findChild<QProgressBar *>(QStringLiteral("exportBar"))
            ->setValue(static_cast<int>(std::lround(each.fraction * 1000)));
        auto *stop = row->findChild<QPushButton *>(QStringLiteral("exportStop"));
        // A reused row may now stand for a different export, because rows are matched by index.
        // Dropping the old connection first means a click stops only this export's id.
        stop->disconnect(this);
        connect(stop, &QPushButton::clicked, this,
                [this, id = each.id] { m_exports.stopMediaExport(id); });
    }
    // Refreshed on each rebuild so the notice switches between "export" and "exports" as the count
    // drops.
    showQuitNotice();
    setVisible(!running.isEmpty());
}

void ExportProgressView::showQuitNotice()
{
    const bool waiting = static_cast<bool>(m_closeWhenDone);
    if (waiting)
        m_quitNotice->setText(m_exports.mediaExports().size() == 1
                                  ? QStringLiteral("Vellora quits when the export is done.")
                                  : QStringLiteral("Vellora quits when the exports are done."));
    m_quitNotice->setVisible(waiting);
}

bool ExportProgressView::holdsClose(std::function<void()> closeAgain)
{
    // Returns false, letting the close go on, once the user chose to stop and quit, or when
    // nothing is exporting.
    if (m_closeApproved || !m_exports.isExportingMedia())
        return false;
    // A second close attempt while the alert is open, or while waiting, is held without asking
    // again.
    if (m_asking || m_closeWhenDone)
        return true;
    const QList<ExportService::MediaExport> running = m_exports.mediaExports();
    const bool one = running.size() == 1;
    const QString what =
        one ? QStringLiteral("\u201c%1\u201d is still being exported. Quitting now stops it, and "
                             "the file is not written.")
                  .arg(running[0].name)
            : QStringLiteral("%1 exports are still running. Quitting now stops them, and the "
                             "files are not written.")
                  .arg(running.size());
    m_asking = true;
    // The alert answers later, so the callback checks that the view still exists before touching
    // it.
    QPointer<ExportProgressView> self(this);
    m_desktop.presentAlert(
        QStringLiteral("Export in Progress"), what, AlertStyle::Warning,
        {QStringLiteral("Quit When Done"),
         one ? QStringLiteral("Stop Export and Quit") : QStringLiteral("Stop Exports and Quit")},
        [self, closeAgain = std::move(closeAgain)](int answer) {
            if (!self)
                return;
            self->m_asking = false;
            // Answer 1 is the second button, "Stop ... and Quit". Any other answer takes the
            // waiting path below.
            if (answer == 1) {
                // Set before closeAgain, so the close it triggers gets a false from holdsClose and
                // goes through.
                self->m_closeApproved = true;
                self->m_exports.stopMediaExportsQuietly();
                closeAgain();
            } else if (!self->m_exports.isExportingMedia()) {
                // It ended while the question was open.
                closeAgain();
            } else {
                // Run later by the mediaExportsChanged handler when the last export ends, unless
                // an export ending unwritten clears it first.
                self->m_closeWhenDone = closeAgain;
                self->showQuitNotice();
            }
        });
    return true;
}

} // namespace vellora
