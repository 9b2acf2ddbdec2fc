// SPDX-License-Identifier: Apache-2.0
// kestrun-screenshots OUTDIR: renders the operator window on a simulated chip, in English and
// in Chinese, once at start and once after a successful upgrade, as PNG files in OUTDIR
// (start-en.png, upgraded-en.png, start-zh.png, upgraded-zh.png), and the production view
// during a line with passed, failed and running tiles (line-en.png, line-zh.png). Runs on any
// Qt platform, the offscreen one included.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/line_window.h"
#include "app/main_window.h"
#include "device/clock.h"
#include "image/image_store.h"
#include "session/session.h"
#include "text/strings.h"
#include "upgrade/shared_state.h"

namespace {

using namespace kestrun;

// A firmware image of `code_length` code bytes under the default header.
bool WriteFirmware(const QString& path, std::uint16_t code_length) {
    ImageStore store;
    const auto header = DefaultImageHeader(code_length);
    std::vector<std::uint8_t> code(code_length);
    // Fills the code with a repeating pattern: byte 0 is 3, byte 1 is 10, and byte 37 is 262 cut
    // to 6. As 7 is odd, 256 bytes pass before it repeats.
    for (std::size_t i = 0; i < code.size(); ++i) {
        code[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // FinishImage comes last, when header and code are both in the store; a step that fails ends
    // the chain before the file is opened.
    if (!store.Write(0, header) || !store.Write(kCodeOffset, code) ||
        !store.FinishImage(code_length)) {
        return false;
    }
    QFile file(path);
    // A short write counts as a failure too, as the number of bytes written must equal the image
    // size.
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(store.Image().data()),
                      static_cast<qint64>(store.Image().size())) ==
               static_cast<qint64>(store.Image().size());
}

// Serves events for about `ms` milliseconds, so that queued work and repaints are done before a
// picture is taken; a plain sleep would leave them waiting.
void Settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

bool Save(QWidget& window, const QString& path) {
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "kestrun-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The production view on six simulated chips: four done (one of them failed in its program
// phase), two slow ones still running.
bool SaveLine(const QString& firmware, const QString& path) {
    SessionOptions options;
    options.sim = "chips=6,mode=upgrade,3:fail=data,5:latency=1500,6:latency=1500";
    Session::Error error;
    const std::unique_ptr<Session> session = Session::Open(options, error);
    if (!session) {
        std::fprintf(stderr, "kestrun-screenshots: %s\n", error.message.c_str());
        return false;
    }
    LineWindow window(session->Bus(), SystemClock::Instance(), session->Updater(), {},
                      firmware.toStdString(), true);
    window.show();
    QElapsedTimer timer;
    timer.start();
    const auto ready = [&] {
        const auto& tiles = window.Op().Tiles();
        return window.Op().Header().total.Units() == 4 && tiles.size() == 6 &&
               tiles[4].state == PortState::Running && tiles[4].percent > 0 &&
               tiles[5].state == PortState::Running && tiles[5].percent > 0;
    };
    while (!ready() && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (!ready()) {
        std::fprintf(stderr, "kestrun-screenshots: the line did not get there:\n");
        for (const PortTile& tile : window.Op().Tiles()) {
            std::fprintf(stderr, "  %s %s\n", tile.port.c_str(), PortStateText(tile).c_str());
        }
        return false;
    }
    Settle(200);
    const bool saved = Save(window, path);
    window.Op().OnStop();  // the slow runs end before the window goes
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrun-screenshots OUTDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "kestrun-screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    const QString firmware = QDir::temp().filePath(QStringLiteral("kestrun/firmware.bin"));
    QDir::temp().mkpath(QStringLiteral("kestrun"));
    if (!WriteFirmware(firmware, 0x6000)) {
        std::fprintf(stderr, "kestrun-screenshots: cannot write %s\n", qPrintable(firmware));
        return 1;
    }

    SessionOptions options;
    options.sim = "mode=upgrade,flash=2M";
    int status = 0;
    for (const auto& [language, suffix] :
         {std::pair{Language::English, "en"}, std::pair{Language::Chinese, "zh"}}) {
        SetLanguage(language);
        {
            Session::Error error;
            const std::unique_ptr<Session> session = Session::Open(options, error);
            if (!session) {
                std::fprintf(stderr, "kestrun-screenshots: %s\n", error.message.c_str());
                return 1;
            }
            SharedState state(session->Bus(), SystemClock::Instance());
            MainWindow window(state, EmbeddedUpdater(), std::nullopt, &session->Locks());
            window.show();
            Settle(300);
            if (!Save(window, out.filePath(QStringLiteral("start-%1.png").arg(suffix)))) {
                status = 1;
            }

            window.LoadFirmwareFile(firmware);
            if (window.StartUpgrade() != StartResult::Started) {
                std::fprintf(stderr, "kestrun-screenshots: the upgrade did not start\n");
                return 1;
            }
            window.WaitForRun();
            Settle(300);
            if (!Save(window, out.filePath(QStringLiteral("upgraded-%1.png").arg(suffix)))) {
                status = 1;
            }
        }
        // Once the window has gone with the locks of its ports.
        if (!SaveLine(firmware, out.filePath(QStringLiteral("line-%1.png").arg(suffix)))) {
            status = 1;
        }
    }
    QFile::remove(firmware);
    return status;
}
