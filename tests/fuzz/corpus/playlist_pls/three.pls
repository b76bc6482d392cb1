[playlist]
File1=/media/music/a.mp3
Title1=A
File2=../b.mp3
File3=https://r/s
NumberOfEntries=3
