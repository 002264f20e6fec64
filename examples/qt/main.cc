// A Qt 5 window that hosts the Kestrova control: the live picture in a
// CaptureWidget, Start, Stop and Still buttons, and the control's events
// in a label under them.
//
//   qt_host [--device NAME] [--size WxH] [--still PATH] [--start]
//           [--still-after SECONDS] [--stop-after SECONDS] [--seconds SECONDS]
//
// --start presses Start once the window is up, --still-after and
// --stop-after press Still and Stop after that many seconds and --seconds
// closes the window, for unattended runs. The still's format follows PATH's extension (.bmp, .jpg,
// .gif, .tif, .png), which the program turns into SaveCurFrame's Type.
//
// The control must be registered first (kestrova register).
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

#include "CaptureWidget.h"

namespace {

// SaveCurFrame's Type for a file name's extension; -1 for another one.
int StillType(const QString& path) {
  const QString extension = QFileInfo(path).suffix().toLower();
  const QStringList types{"bmp", "jpg", "gif", "tif", "png"};
  return static_cast<int>(types.indexOf(extension));
}

void Say(const QString& text) {
  std::printf("%s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("A Qt 5 host of the Kestrova control.");
  parser.addHelpOption();
  const QCommandLineOption deviceOption("device", "capture device: part of its name", "NAME");
  const QCommandLineOption sizeOption("size", "the control's size (default 640x480)", "WxH",
                                      "640x480");
  const QCommandLineOption stillOption("still", "where Still saves (default still.png)", "PATH",
                                       "still.png");
  const QCommandLineOption startOption("start", "press Start once the window is up");
  const QCommandLineOption stillAfterOption("still-after", "press Still after N seconds", "N");
  const QCommandLineOption stopAfterOption("stop-after", "press Stop after N seconds", "N");
  const QCommandLineOption secondsOption("seconds", "close the window after N seconds", "N");
  parser.addOptions({deviceOption, sizeOption, stillOption, startOption, stillAfterOption,
                     stopAfterOption, secondsOption});
  parser.process(app);
  const QStringList size = parser.value(sizeOption).split('x');
  const int width = size.size() == 2 ? size[0].toInt() : 0;
  const int height = size.size() == 2 ? size[1].toInt() : 0;
  if (width < 1 || height < 1) parser.showHelp(2);
  const QString still = QFileInfo(parser.value(stillOption)).absoluteFilePath();
  if (StillType(still) < 0) parser.showHelp(2);

  QWidget window;
  window.setWindowTitle("Kestrova Qt host");
  auto* capture = new CaptureWidget(QSize(width, height));
  auto* start = new QPushButton("Start");
  auto* stop = new QPushButton("Stop");
  auto* snap = new QPushButton("Still");
  auto* status = new QLabel("not started");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(start);
  buttons->addWidget(stop);
  buttons->addWidget(snap);
  buttons->addWidget(status, 1);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(capture);
  layout->addLayout(buttons);
  stop->setEnabled(false);
  snap->setEnabled(false);

  // The control is sited once the window is on the display, with its size.
  window.show();
  QApplication::processEvents();
  QString error;
  if (!capture->Open(error)) {
    std::fprintf(stderr, "qt_host: %s\n", error.toUtf8().constData());
    return 1;
  }
  Say(QString("area 0x%1").arg(capture->winId(), 0, 16));

  QObject::connect(capture, &CaptureWidget::eventArrived, status,
                   [status, &window](const QString& name, int value) {
                     status->setText(QString("%1(%2)").arg(name).arg(value));
                     // A stop waits for the capture's end with the controls off.
                     if (name == "OnEnableControls") window.setEnabled(value != 0);
                   });
  QObject::connect(start, &QPushButton::clicked, [&] {
    QString why;
    if (!capture->StartPreview(parser.value(deviceOption), why)) {
      status->setText(why);
      return;
    }
    Say("previewing " + capture->DeviceName());
    start->setEnabled(false);
    stop->setEnabled(true);
    snap->setEnabled(true);
  });
  QObject::connect(stop, &QPushButton::clicked, [&] {
    capture->StopPreview();
    status->setText("stopped");
    Say("stopped");
    start->setEnabled(true);
    stop->setEnabled(false);
    snap->setEnabled(false);
  });
  QObject::connect(snap, &QPushButton::clicked, [&] {
    const bool saved = capture->SaveStill(still, StillType(still));
    status->setText(saved ? "saved " + still : "no still yet");
    if (saved) Say("saved " + still);
  });

  if (parser.isSet(startOption)) start->click();
  if (parser.isSet(stillAfterOption))
    QTimer::singleShot(static_cast<int>(parser.value(stillAfterOption).toDouble() * 1000), snap,
                       &QPushButton::click);
  if (parser.isSet(stopAfterOption))
    QTimer::singleShot(static_cast<int>(parser.value(stopAfterOption).toDouble() * 1000), stop,
                       &QPushButton::click);
  if (parser.isSet(secondsOption))
    QTimer::singleShot(static_cast<int>(parser.value(secondsOption).toDouble() * 1000), &app,
                       &QApplication::quit);
  return app.exec();
}
