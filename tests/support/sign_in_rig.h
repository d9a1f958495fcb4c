#pragma once

// A browser sign-in over a private settings file, a key store of its own in the real credential
// store and a browser that calls the sign-in back. Header only: the support library itself does
// not link the cloud code. Main thread.

#include "cloud/account_key_store.h"
#include "cloud/browser_sign_in.h"
#include "cloud/service_addresses.h"
#include "support/loopback_client.h"
#include "support/test_util.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QUuid>

#include <chrono>
#include <memory>

namespace vellora::test {

class SignInRig
{
public:
    SignInRig()
    {
        temp.settings().setString(QLatin1String(settings_key::kDashboardBaseUrl),
                                  QStringLiteral("https://dash.example.org"));
    }
    ~SignInRig() { keys.clear(); }
    SignInRig(const SignInRig &) = delete;
    SignInRig &operator=(const SignInRig &) = delete;

    std::unique_ptr<BrowserSignIn>
    makeSignIn(std::chrono::milliseconds timeout = std::chrono::seconds(900))
    {
        BrowserSignIn::Options options;
        options.timeout = timeout;
        return std::make_unique<BrowserSignIn>(keys, browser, temp.settings(), options);
    }

    // Whether nothing listens on the sign-in's callback port.
    static bool callbackPortIsFree()
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, kOAuthCallbackPort);
    }

    TempSettings temp;
    AccountKeyStore keys{temp.settings(), QStringLiteral("com.vellora.app.test.") +
                                              QUuid::createUuid().toString(QUuid::Id128)};
    CallbackBrowser browser;
};

} // namespace vellora::test
