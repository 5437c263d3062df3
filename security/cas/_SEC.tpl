# Trace templates of component _SEC (qkcasd, qkstrtcasd).
1 "qkcasd started: %s pid %s"
