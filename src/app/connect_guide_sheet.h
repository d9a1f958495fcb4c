#pragma once

// The connector guide: a window-modal sheet that builds the personal connection link from the
// stored key, copies it, and walks through connecting Claude or ChatGPT in five steps each. The
// guide's screenshots are not shipped; each step shows its text. Esc closes it like Close. Main
// thread.

#include <QDialog>
#include <QTimer>

#include <chrono>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vellora {

class AccountKeyStore;
class DesktopServices;
class Settings;

class MCPConnectGuideSheet : public QDialog
{
    Q_OBJECT

public:
    enum class Assistant { claude, chatgpt };

    // The link carries the key `keys` holds in memory: the sheet opens from the signed-in panel,
    // which shows only once the key was read.
    MCPConnectGuideSheet(AccountKeyStore &keys,
                         const Settings &settings,
                         DesktopServices &desktop,
                         QWidget *parent = nullptr,
                         std::chrono::milliseconds copiedFor = std::chrono::milliseconds(1500));

    // The link shown, or none when signed out.
    const std::optional<QString> &connectorLink() const { return m_link; }
    Assistant tab() const { return m_tab; }
    void setTab(Assistant tab);
    bool copied() const { return m_copied; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *closeButton() const { return m_close; }
    // The step titles of the guide shown, top to bottom.
    QStringList stepTitles() const;
    // Every text the sheet shows, for tests.
    QStringList shownTexts() const;

private:
    void copyLink();
    void rebuildGuide();

    DesktopServices &m_desktop;
    std::optional<QString> m_link;
    Assistant m_tab = Assistant::claude;
    bool m_copied = false;
    std::chrono::milliseconds m_copiedFor;
    QPushButton *m_copy = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_claudeTab = nullptr;
    QPushButton *m_chatgptTab = nullptr;
    QWidget *m_guide = nullptr;
    QVBoxLayout *m_steps = nullptr;
};

} // namespace vellora
