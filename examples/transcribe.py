"""A live transcript of one application's audio (or the default microphone):

    python3 transcribe.py [APPLICATION]

Needs the transcribe extra: pip install 'tessaro[transcribe]'. Ctrl-C ends it.
"""

import sys

import tessaro
from tessaro.recognizer import Recognizer, Utterance

recognizer = Recognizer(16000)
with tessaro.Engine() as engine:
    source = engine.application_audio(sys.argv[1]) if sys.argv[1:] else engine.microphone()
    with engine.chunks(source, samplerate=16000, channels=1, dtype="int16", frames=320) as chunks:
        try:
            for chunk in chunks:
                for event in recognizer.feed(chunk.samples[:, 0], chunk.frame_offset):
                    if isinstance(event, Utterance):
                        print(f"{event.start:7.2f} {event.end:7.2f}  {event.text}")
        except KeyboardInterrupt:
            pass
for event in recognizer.finish():
    if isinstance(event, Utterance):
        print(f"{event.start:7.2f} {event.end:7.2f}  {event.text}")
