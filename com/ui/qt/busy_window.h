/*
 * The busy window of ZOLAV_api ("the token is being searched; please wait"),
 * offered by the Qt plugin libZOLAV_ui_qt.so, which ZOLAV_api opens by its
 * full path in its own directory:
 *
 *   int zolav_qt_busy_show(void);  shows bitmap 1003 (386 x 48) in a
 *                                  frameless topmost window centred over the
 *                                  active window (else the screen) and paints
 *                                  it at once; 0 when shown, else non-zero
 *                                  (no display, no application possible)
 *   int zolav_qt_busy_hide(void);  hides and destroys it; 0
 *
 * Both are called on the thread that runs (or will run) the host's
 * QApplication; the caller runs no event loop in between.
 */
#ifndef ZOLAV_UI_QT_BUSY_WINDOW_H
#define ZOLAV_UI_QT_BUSY_WINDOW_H

#ifdef __cplusplus
extern "C" {
#endif

int zolav_qt_busy_show(void);
int zolav_qt_busy_hide(void);

#ifdef __cplusplus
}
#endif

#endif
