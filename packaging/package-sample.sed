# The packaged sample settings: the page served from the package's copy, and
# no staff directory (the package ships no sample one).
s,^root=\.\./web$,root=/usr/share/varnholtsample/web,
s,^url=sqlite:directory\.db3$,url=,
