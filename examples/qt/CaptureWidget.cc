#include "CaptureWidget.h"

namespace kh = kestrova::host;

CaptureWidget::CaptureWidget(QSize size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size);
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setAttribute(Qt::WA_PaintOnScreen);
  setAttribute(Qt::WA_NoSystemBackground);
  // Qt's loop drives the control: every 15 ms the messages that its capture
  // thread and timers posted are dispatched, and its events fire there.
  connect(&pumpTimer_, &QTimer::timeout, this, [] { kh::DispatchPending(); });
}

CaptureWidget::~CaptureWidget() {
  pumpTimer_.stop();
  if (cam_) cam_->StopPreview();
  sink_.Disconnect();
  cam_.Close();
  KpStopX11Presenter();
}

bool CaptureWidget::Open(QString& error) {
  // Each handler takes the event's arguments as the types it names.
  sink_.On("OnMotionDetected",
           [this](bool motion) { emit eventArrived("OnMotionDetected", motion); });
  sink_.On("OnChangeEventCount",
           [this](int count) { emit eventArrived("OnChangeEventCount", count); });
  sink_.On("OnEnableControls",
           [this](bool enable) { emit eventArrived("OnEnableControls", enable); });
  sink_.On("OnStartUp", [this](int percent) { emit eventArrived("OnStartUp", percent); });
  sink_.On("OnChangeClientCount", [this] { emit eventArrived("OnChangeClientCount", 0); });
  sink_.On("OnCaptureDeviceIsDetected",
           [this] { emit eventArrived("OnCaptureDeviceIsDetected", 0); });
  std::string why;
  // winId() is the widget's X window; the control fills it and follows its
  // size. The sink is connected before the control is sited, so that the
  // events of the siting are seen too.
  if (!cam_.Create("Kestrova.VideoCapture", &why) || !sink_.Connect(cam_.Get(), &why) ||
      !cam_.SiteInXWindow(winId(), &why)) {
    error = QString::fromStdString(why);
    return false;
  }
  pumpTimer_.start(15);
  return true;
}

bool CaptureWidget::StartPreview(const QString& device, QString& error) {
  LONG count = 0;
  cam_->get_CaptureDriverCount(&count);
  LONG index = -1;
  for (LONG k = 0; k < count && index < 0; ++k) {
    kh::Bstr name;
    cam_->GetCaptureDriverNameByIndex(k, name.Out());
    if (device.isEmpty() ||
        QString::fromStdString(name.Text()).contains(device, Qt::CaseInsensitive))
      index = k;
  }
  if (index < 0) {
    error = device.isEmpty() ? "no capture device" : "no capture device named like " + device;
    return false;
  }
  // Choosing the device probes its sizes; the largest that fits is taken,
  // since the preview is drawn pixel for pixel.
  cam_->put_CaptureDriverIndex(index);
  LONG sizes = 0, best = -1, bestArea = 0;
  cam_->get_VideoSizeCount(&sizes);
  for (LONG k = 0; k < sizes; ++k) {
    LONG w = 0, h = 0;
    cam_->GetVideoWidth(k, &w);
    cam_->GetVideoHeight(k, &h);
    if (w <= width() && h <= height() && w * h > bestArea) {
      best = k;
      bestArea = w * h;
    }
  }
  if (best >= 0) cam_->put_VideoSizeIndex(best);
  cam_->put_ShowDateTime(VARIANT_TRUE);
  cam_->put_MotionDetectionInterval(500);
  cam_->put_MotionDetectionEnable(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  cam_->StartPreview(&ok);
  if (ok != VARIANT_TRUE) error = "the preview did not start";
  return ok == VARIANT_TRUE;
}

void CaptureWidget::StopPreview() { cam_->StopPreview(); }

QString CaptureWidget::DeviceName() const {
  kh::Bstr name;
  cam_->get_CaptureDriverName(name.Out());
  return QString::fromStdString(name.Text());
}

bool CaptureWidget::SaveStill(const QString& path, int type) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  cam_->SaveCurFrame(kh::Bstr(path.toStdString()), type, &ok);
  return ok == VARIANT_TRUE;
}
