// A Qt widget that hosts the Kestrova control in its own X window.
//
// The widget is native (it has an X window of its own, winId()) and Qt
// never paints it: the control's window is an X child of it and shows the
// picture. Open() sites the control once the widget is shown, so that its
// X window already has its size: the control places its capture window
// (800 x 600, centred) at its first size and never moves it.
//
// Threads. The widget belongs to Qt's GUI thread, which created the
// control; every call on the control is made there (a call from another
// thread answers RPC_E_WRONG_THREAD). A QTimer on that thread dispatches
// the messages the control's capture thread and timers post, and the
// events arrive inside it, as eventArrived signals.
#pragma once

#include <kestrova/Host.h>

#include <QString>
#include <QTimer>
#include <QWidget>

class CaptureWidget : public QWidget {
  Q_OBJECT

 public:
  explicit CaptureWidget(QSize size, QWidget* parent = nullptr);
  ~CaptureWidget() override;

  // Creates the control by its ProgID and sites it in this widget; false
  // with `error` set when a step fails. Call it once the widget is shown.
  bool Open(QString& error);

  // Connects the device whose name contains `device` (the first when
  // empty), chooses its largest size that fits the widget, and previews.
  bool StartPreview(const QString& device, QString& error);
  void StopPreview();
  // The connected device's name.
  QString DeviceName() const;
  // Saves the current picture; `type` is 0 BMP, 1 JPEG, 2 GIF, 3 TIFF, 4 PNG.
  bool SaveStill(const QString& path, int type);

  // Qt paints nothing here: the control draws into its own X window.
  QPaintEngine* paintEngine() const override { return nullptr; }

 signals:
  // An event of the control: its name and its one argument (0 when none).
  void eventArrived(const QString& name, int value);

 private:
  QTimer pumpTimer_;
  kestrova::host::Control cam_;
  kestrova::host::EventSink sink_;
};
