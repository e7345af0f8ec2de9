// The two windows of desktop sharing between computers, in Qt Widgets over the DesktopSharing
// model. Desktop Access: the permission banners, one request card per computer waiting for an
// answer, the computers viewing or controlling this screen now, and the remembered computers.
// Share My Screen: offering one of this computer's displays to another computer, step by step
// as the model's offer goes. Both keep themselves out of every capture, redraw from the model
// (call refresh() when it changed) and keep only the person's unsent choices. Main thread only.
#pragma once

#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "kit/channel/device_identity.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

namespace qm::host::desktop_window {

struct DesktopAccessEnvironment {
    std::shared_ptr<desktop::DesktopSharing> model;
    std::function<bool()> screenRecording;     // empty: granted
    std::function<bool()> accessibility;       // empty: granted
    std::function<void()> refreshPermissions;  // on showing and on the application becoming active
    std::function<void()> allowScreenRecording;
    std::function<void()> allowAccessibility;
    std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
    std::function<void(QWidget*)> redrawn;                       // after each redraw
};

class DesktopAccessWindow : public QWidget {
public:
    static constexpr const char* title = "Desktop Access";

    explicit DesktopAccessWindow(DesktopAccessEnvironment environment, QWidget* parent = nullptr);
    ~DesktopAccessWindow() override;

    void refresh();
    void present();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Choice {
        bool pending = false;
        bool remember = false;
        std::set<std::uint32_t> selected;
    };
    QWidget* requestCard(const desktop::DesktopSharing::SessionPtr& session);
    QWidget* connectedRow(const desktop::DesktopSharing::SessionPtr& session);
    void tick();

    DesktopAccessEnvironment env_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QTimer* clock_ = nullptr;
    std::map<const desktop::DesktopSharing::Session*, Choice> choices_;
    std::vector<std::pair<QPointer<QLabel>, std::chrono::system_clock::time_point>> countdowns_;
};

struct ScreenOfferEnvironment {
    std::shared_ptr<desktop::DesktopSharing> model;
    std::function<bool()> sharingPaused;
    std::function<std::optional<channel::DeviceIdentity>()> identity;
    // The linked computers' names, and the overlay address of the one with a name.
    std::function<std::vector<std::string>()> linkedNames;
    std::function<std::optional<std::string>(const std::string& name)> linkedAddress;
    std::function<std::vector<wire::DisplayInfo>()> displays;  // leaving out the private windows
    std::function<void(QWidget*)> redrawn;
};

class ScreenOfferWindow : public QWidget {
public:
    static constexpr const char* title = "Share My Screen";

    explicit ScreenOfferWindow(ScreenOfferEnvironment environment, QWidget* parent = nullptr);
    ~ScreenOfferWindow() override;

    void refresh();
    void present();
    // The form's fields, as the person would set them.
    void setAddress(const std::string& address);
    void startOffer();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadSources();
    void cancel();

    ScreenOfferEnvironment env_;
    bool editing_ = true;
    std::vector<wire::DisplayInfo> sources_;
    std::optional<std::uint32_t> selected_;
    QStackedLayout* pages_ = nullptr;
    QLineEdit* address_ = nullptr;
    QPushButton* pick_ = nullptr;
    QWidget* displayList_ = nullptr;
    QVBoxLayout* displayRows_ = nullptr;
    QLabel* noDisplays_ = nullptr;
    QLabel* paused_ = nullptr;
    QPushButton* find_ = nullptr;
    QLabel* findingTitle_ = nullptr;
    QLabel* compareDetail_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* waitingTitle_ = nullptr;
    QLabel* resultTitle_ = nullptr;
    QLabel* resultDetail_ = nullptr;
    QPushButton* done_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* again_ = nullptr;
};

}  // namespace qm::host::desktop_window
