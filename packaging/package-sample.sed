# The packaged sample settings: the page served from the package's copy, no
# staff directory (the package ships no sample one), and comments that speak
# of the package's folders rather than of the source tree's `make run`.
1,/^; the server refuses to start with the demo values\.$/c\
; Settings of varnholtsample. The service reads them from its home folder,\
; /var/lib/varnholtsample/varnholtsample.ini (or $VARNHOLTSAMPLE_HOME's). They\
; hold the server's secret key, so keep the file readable by the service's\
; account only: install -o varnholtsample -g varnholtsample -m 600 ...\
; This sample carries no secret: set TokenSecret and InitialPassword below. The\
; service refuses to start without them, or with the published demo values.\
; First setup: man 8 varnholtsample.
/^; which the log names)\. root is taken from the home folder when relative; \.\.\/web$/,/^; empty, that of \[settings\] bind\.$/c\
; which the log names). root is taken from the home folder when relative; the\
; package's copy of the sample page is /usr/share/varnholtsample/web. bind: its\
; address; empty, that of [settings] bind.
s,^root=\.\./web$,root=/usr/share/varnholtsample/web,
s,^url=sqlite:directory\.db3$,url=,
